#include "session/session_bounds.h"

#include <utility>

#include "tarnex/core/logging.h"

namespace tarnex_controller {

std::optional<OpenAgentSessions::Holder> OpenAgentSessions::claim(std::string_view agent_id, Holder holder) {
  auto it = open_.find(agent_id);
  if (it == open_.end()) {
    open_.emplace(std::string(agent_id), std::move(holder));
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(holder));
}

OpenAgentSessions::Holder* OpenAgentSessions::held(std::string_view agent_id, SessionNumber session) {
  auto it = open_.find(agent_id);
  return it != open_.end() && it->second.session == session ? &it->second : nullptr;
}

std::optional<OpenAgentSessions::Holder> OpenAgentSessions::release(std::string_view agent_id,
                                                                    SessionNumber session) {
  auto it = open_.find(agent_id);
  if (it == open_.end() || it->second.session != session) return std::nullopt;
  Holder holder = std::move(it->second);
  open_.erase(it);
  return holder;
}

std::optional<OpenAgentSessions::Holder> OpenAgentSessions::evict(std::string_view agent_id) {
  auto it = open_.find(agent_id);
  if (it == open_.end()) return std::nullopt;
  Holder holder = std::move(it->second);
  open_.erase(it);
  return holder;
}

bool OpenAgentSessions::is_open(std::string_view agent_id) const { return open_.contains(agent_id); }

bool OpenAgentSessions::holds_target(std::string_view agent_id, std::string_view job_id) const {
  auto it = open_.find(agent_id);
  return it != open_.end() && it->second.open_job == job_id;
}

bool EventWindows::has_room(std::string_view key, Clock::time_point now) const {
  auto it = windows_.find(key);
  return it == windows_.end() || now - it->second.start >= kWindow || it->second.written < per_window_;
}

bool EventWindows::take(std::string_view key, Clock::time_point now) {
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (capacity_ == 0) return false;
    if (windows_.size() >= capacity_) {
      windows_.erase(order_.front());
      order_.pop_front();
    }
    it = windows_.emplace(std::string(key), Window{now, 0, {}}).first;
    it->second.place = order_.insert(order_.end(), it->first);
  } else if (now - it->second.start >= kWindow) {
    // A new window starts now: the key is now the one whose window started last.
    it->second.start = now;
    it->second.written = 0;
    order_.splice(order_.end(), order_, it->second.place);
  }
  if (it->second.written >= per_window_) return false;
  ++it->second.written;
  return true;
}

bool SecurityEventBudget::admit_unauthenticated(std::string_view address, std::string_view agent_id,
                                                std::string_view action, Clock::time_point now) {
  return state_.with_locked([&](State& state) {
    // A place in each window is used only when the event is written, so that what is dropped
    // opens no window and evicts none. Only a stranger's event counts against its address: an
    // address's junk must not silence the record of its attempt on a real agent.
    const bool stranger = agent_id.empty();
    const bool record = state.unauthenticated.has_room({}, now) &&
                        (stranger ? state.strangers.has_room({}, now) && state.addresses.has_room(address, now)
                                  : state.named.has_room(agent_id, now));
    if (!record) {
      count_dropped(state, action, agent_id);
      return false;
    }
    state.unauthenticated.take({}, now);
    if (stranger) {
      state.strangers.take({}, now);
      state.addresses.take(address, now);
    } else {
      state.named.take(agent_id, now);
    }
    return true;
  });
}

bool SecurityEventBudget::admit_agent(std::string_view agent_id, std::string_view action, Clock::time_point now) {
  return state_.with_locked([&](State& state) {
    const bool record = state.agents.take(agent_id, now);
    if (!record) count_dropped(state, action, agent_id);
    return record;
  });
}

void SecurityEventBudget::count_dropped(State& state, std::string_view action, std::string_view agent_id) {
  std::string key(action);
  if (!agent_id.empty()) key.append("/").append(agent_id);
  auto it = state.dropped.find(key);
  if (it == state.dropped.end() && state.dropped.size() >= kMaxCounted) it = state.dropped.try_emplace("other").first;
  if (it == state.dropped.end()) it = state.dropped.emplace(std::move(key), 0).first;
  ++it->second;
  ++state.dropped_total;
}

std::optional<SecurityEventBudget::Report> SecurityEventBudget::take_report(Clock::time_point now) {
  return state_.with_locked([&](State& state) -> std::optional<Report> {
    // The first drop after a quiet minute is told at once, later ones at most once a minute.
    if (state.dropped_total == 0 || (state.last_report && now - *state.last_report < kWindow)) return std::nullopt;
    Report report{std::exchange(state.dropped_total, 0), {}};
    for (const auto& [key, count] : state.dropped) {
      if (!report.by_action.empty()) report.by_action += ',';
      report.by_action.append(key).append("=").append(std::to_string(count));
    }
    state.dropped.clear();
    state.last_report = now;
    return report;
  });
}

void log_dropped_security_events(const SecurityEventBudget::Report& report) {
  tarnex_core::logging::warn("tarnex_controller", "controller_security_events_dropped",
                             {{"dropped", report.dropped},
                              {"limit_per_address_per_minute", SecurityEventBudget::kPerAddressPerMinute},
                              {"limit_unauthenticated_per_minute", SecurityEventBudget::kUnauthenticatedPerMinute},
                              {"limit_strangers_per_minute", SecurityEventBudget::kStrangersPerMinute},
                              {"limit_per_agent_per_minute", SecurityEventBudget::kPerAgentPerMinute},
                              {"by_action", report.by_action}});
}

tarnex::Result<void, ControllerError> AgentDirectory::load(tarnex_store::SqliteStore& store) {
  auto listed = store.list_agent_identities();
  std::unique_lock lock(mutex_);
  agents_.clear();
  loaded_ = false;
  if (!listed) return tarnex::Err(ControllerError::store(std::move(listed).error()));
  for (auto& row : *listed) {
    agents_.insert_or_assign(std::move(row.id), Entry{std::move(row.public_key), std::move(row.fingerprint), row.disabled});
  }
  loaded_ = true;
  return {};
}

AgentDirectory::Verdict AgentDirectory::check(std::string_view agent_id, std::string_view fingerprint) const {
  std::shared_lock lock(mutex_);
  if (!loaded_) return {};
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return Verdict{Standing::Unknown, {}};
  if (it->second.revoked) return Verdict{Standing::Revoked, {}};
  if (it->second.fingerprint != fingerprint) return Verdict{Standing::FingerprintMismatch, {}};
  return Verdict{Standing::Known, it->second.public_key};
}

bool AgentDirectory::names_agent(std::string_view agent_id) const {
  std::shared_lock lock(mutex_);
  return agents_.contains(agent_id);
}

void AgentDirectory::enrolled(std::string_view agent_id, std::string public_key, std::string fingerprint) {
  std::unique_lock lock(mutex_);
  agents_.insert_or_assign(std::string(agent_id), Entry{std::move(public_key), std::move(fingerprint), false});
}

void AgentDirectory::revoked(std::string_view agent_id) {
  std::unique_lock lock(mutex_);
  if (auto it = agents_.find(agent_id); it != agents_.end()) it->second.revoked = true;
}

std::function<void()> NewestSessions::authenticated(std::string_view agent_id, SessionNumber session,
                                                    std::function<void()> drop) {
  std::lock_guard lock(mutex_);
  auto it = newest_.find(agent_id);
  if (it == newest_.end()) {
    newest_.emplace(std::string(agent_id), Newest{session, std::move(drop)});
    return {};
  }
  if (it->second.session > session) return drop;  // a newer one has authenticated meanwhile
  return std::exchange(it->second, Newest{session, std::move(drop)}).drop;
}

void NewestSessions::ended(std::string_view agent_id, SessionNumber session) {
  std::lock_guard lock(mutex_);
  auto it = newest_.find(agent_id);
  if (it != newest_.end() && it->second.session == session) newest_.erase(it);
}

}  // namespace tarnex_controller
