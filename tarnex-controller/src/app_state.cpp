#include "tarnex/controller/app_state.h"

#include "tarnex/core/logging.h"

namespace tarnex_controller {

StoreLock::StoreLock(std::unique_lock<std::mutex> lock, tarnex_store::SqliteStore& store, std::atomic<bool>& poisoned)
    : lock_(std::move(lock)), store_(&store), poisoned_(&poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : lock_(std::move(other.lock_)),
      store_(other.store_),
      poisoned_(other.poisoned_),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

StoreLock::~StoreLock() {
  // Only an exception that started while this lock was held counts: one already in flight when
  // the lock was taken says nothing about the store.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) *poisoned_ = true;
}

ControllerError store_lock_poisoned() {
  return ControllerError::store(tarnex_store::StoreError::domain("store lock poisoned"));
}

tarnex::Result<StoreLock, ControllerError> SharedStore::lock() {
  std::unique_lock<std::mutex> held(mutex_);
  if (poisoned_) return tarnex::Err(store_lock_poisoned());
  return StoreLock(std::move(held), store_, poisoned_);
}

tarnex::Result<StoreLock, ControllerError> lock_store(SharedStore& shared) { return shared.lock(); }

ControllerAppState make_app_state(tarnex_store::SqliteStore store, ControllerIdentity identity,
                                  ControllerTransportSettings settings, const tarnex_sys::Clock& clock) {
  auto tokens = std::make_shared<AdminTokenCache>();
  // Loaded here so that the operator's token is known from the first request on, even while a
  // flood of wrong tokens takes every lookup the cache allows.
  auto stored = store.admin_token_hash();
  if (!stored) {
    tarnex_core::logging::warn("tarnex_controller", "controller_admin_token_load_failed",
                               {{"error", ControllerError::store(std::move(stored).error()).message()}});
  } else if (*stored) {
    tokens->add(std::move(**stored));
  }
  return ControllerAppState{std::make_shared<SharedStore>(std::move(store)),
                            std::make_shared<const ControllerIdentity>(std::move(identity)),
                            std::make_shared<const ControllerTransportSettings>(std::move(settings)),
                            std::make_shared<AgentSessionBounds>(),
                            std::move(tokens),
                            &clock};
}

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

bool OpenAgentSessions::is_open(std::string_view agent_id) const { return open_.contains(agent_id); }

UnauthenticatedEventBudget::Decision UnauthenticatedEventBudget::admit(std::string_view address,
                                                                       Clock::time_point now) {
  return state_.with_locked([&](State& state) {
    Decision decision;
    decision.record = admit_locked(state, address, now);
    if (!decision.record) ++state.dropped;
    // The first drop after a quiet minute is told at once, later ones at most once a minute.
    if (state.dropped > 0 && (!state.last_report || now - *state.last_report >= kWindow)) {
      decision.report_dropped = std::exchange(state.dropped, 0);
      state.last_report = now;
    }
    return decision;
  });
}

bool UnauthenticatedEventBudget::admit_locked(State& state, std::string_view address, Clock::time_point now) {
  auto it = state.windows.find(address);
  if (it == state.windows.end()) {
    // A full table is swept of ended windows at most once a second, so that a flood of new
    // addresses does not sweep it on every event.
    if (state.windows.size() >= kMaxAddresses &&
        (!state.last_prune || now - *state.last_prune >= std::chrono::seconds(1))) {
      state.last_prune = now;
      std::erase_if(state.windows, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
    }
    if (state.windows.size() >= kMaxAddresses) return false;
    it = state.windows.emplace(std::string(address), Window{now, 0}).first;
  } else if (now - it->second.start >= kWindow) {
    it->second = Window{now, 0};
  }
  if (it->second.written >= kPerMinute) return false;
  ++it->second.written;
  return true;
}

}  // namespace tarnex_controller
