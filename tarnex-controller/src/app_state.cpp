#include "tarnex/controller/app_state.h"

#include "session/session_bounds.h"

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
  auto sessions = std::make_shared<AgentSessionBounds>();
  // Without it every hello waits for the store, as before; the controller still serves.
  if (auto loaded = sessions->directory.load(store); !loaded) {
    tarnex_core::logging::warn("tarnex_controller", "controller_agent_directory_load_failed",
                               {{"error", loaded.error().message()}});
  }
  return ControllerAppState{std::make_shared<SharedStore>(std::move(store)),
                            std::make_shared<const ControllerIdentity>(std::move(identity)),
                            std::make_shared<const ControllerTransportSettings>(std::move(settings)),
                            std::move(sessions),
                            std::move(tokens),
                            &clock};
}

}  // namespace tarnex_controller
