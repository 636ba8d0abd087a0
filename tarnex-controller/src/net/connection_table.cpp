#include "net/connection_table.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tarnex_controller::net {

ConnectionTable::ConnectionTable(std::size_t cap, std::size_t waiting_per_address)
    : cap_(cap), waiting_per_address_(std::max<std::size_t>(1, waiting_per_address)) {}

ConnectionTable::Admission ConnectionTable::admit(const std::string& address, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  Admission admission;
  std::optional<Id> displaced;
  if (auto mine = waiting_by_address_.find(address);
      mine != waiting_by_address_.end() && mine->second.size() >= waiting_per_address_) {
    displaced = *mine->second.begin();
    admission.outcome = Outcome::DisplacedSameAddress;
  } else if (entries_.size() >= cap_) {
    if (waiting_.empty()) return admission;
    displaced = *waiting_.begin();
    admission.outcome = Outcome::DisplacedAtCap;
  } else {
    admission.outcome = Outcome::Admitted;
  }
  if (displaced) {
    auto it = entries_.find(*displaced);
    admission.close_displaced = std::move(it->second.close);
    forget_waiting(*displaced, it->second.address);
    entries_.erase(it);
  }
  admission.id = next_++;
  entries_.emplace(admission.id, Entry{address, std::move(close), true});
  waiting_.insert(admission.id);
  waiting_by_address_[address].insert(admission.id);
  return admission;
}

void ConnectionTable::mark_completed(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.waiting) return;
  it->second.waiting = false;
  forget_waiting(id, it->second.address);
}

void ConnectionTable::release(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.waiting) forget_waiting(id, it->second.address);
  entries_.erase(it);
}

std::size_t ConnectionTable::open() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionTable::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void ConnectionTable::forget_waiting(Id id, const std::string& address) {
  waiting_.erase(id);
  auto mine = waiting_by_address_.find(address);
  if (mine == waiting_by_address_.end()) return;
  mine->second.erase(id);
  if (mine->second.empty()) waiting_by_address_.erase(mine);
}

}  // namespace tarnex_controller::net
