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

}  // namespace tarnex_controller::net
