#include "net/connection.h"

#include <string>

#include "tarnex/core/logging.h"

namespace tarnex_controller::net {

void log_stray_exception(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    tarnex_core::logging::error("tarnex_controller", "controller_task_failed", {{"error", e.what()}});
  } catch (...) {
    tarnex_core::logging::error("tarnex_controller", "controller_task_failed", {{"error", "unknown exception"}});
  }
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host =
      address.is_v6() ? std::string("[").append(address.to_string()).append("]") : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

ConnectionRegistry::Id ConnectionRegistry::add(std::function<void()> close) {
  const Id id = next_.fetch_add(1);
  Shard& place = shard(id);
  std::lock_guard lock(place.mutex);
  place.entries.emplace(id, Entry{std::move(close), true});
  return id;
}

void ConnectionRegistry::remove(Id id) {
  Shard& place = shard(id);
  std::lock_guard lock(place.mutex);
  place.entries.erase(id);
}

bool ConnectionRegistry::set_idle(Id id, bool idle) {
  Shard& place = shard(id);
  std::lock_guard lock(place.mutex);
  if (auto it = place.entries.find(id); it != place.entries.end()) it->second.idle = idle;
  return stopping_.load();
}

void ConnectionRegistry::begin_stop() {
  stopping_.store(true);
  for (Shard& place : shards_) {
    std::lock_guard lock(place.mutex);
    for (auto& [id, entry] : place.entries) {
      if (entry.idle) entry.close();
    }
  }
}

void ConnectionRegistry::close_all() {
  for (Shard& place : shards_) {
    std::lock_guard lock(place.mutex);
    for (auto& [id, entry] : place.entries) entry.close();
  }
}

bool ConnectionRegistry::empty() {
  for (Shard& place : shards_) {
    std::lock_guard lock(place.mutex);
    if (!place.entries.empty()) return false;
  }
  return true;
}

}  // namespace tarnex_controller::net
