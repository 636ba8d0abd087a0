#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarnex/base/result.h"
#include "tarnex/controller/admin_tokens.h"
#include "tarnex/controller/config.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/controller/identity.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/sys/clock.h"

namespace tarnex_controller {

class SharedStore;

// The held lock of the shared store: the store is reachable only through it, and only while it
// lives. When it is destroyed by an exception unwinding through its holder, the store may have
// been left half-way through a change, so the lock is marked poisoned for good.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  tarnex_store::SqliteStore& store() { return *store_; }
  tarnex_store::SqliteStore* operator->() { return store_; }

 private:
  friend class SharedStore;
  StoreLock(std::unique_lock<std::mutex> lock, tarnex_store::SqliteStore& store, std::atomic<bool>& poisoned);

  std::unique_lock<std::mutex> lock_;
  tarnex_store::SqliteStore* store_;
  std::atomic<bool>* poisoned_;
  int exceptions_at_entry_;
};

// The controller's one store connection behind one blocking lock. An HTTP request holds it for
// its whole routing and handling, an agent session once per step. The mutex and the store are
// private: nothing reaches the store without holding the lock.
class SharedStore {
 public:
  explicit SharedStore(tarnex_store::SqliteStore store) : store_(std::move(store)) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // Waits for the lock. A poisoned lock is released at once and answers
  // ControllerError::Store(Domain "store lock poisoned"), now and on every later call.
  tarnex::Result<StoreLock, ControllerError> lock();

  // Runs fn(SqliteStore&) under the lock. A function returning Result<T, ControllerError>
  // gives that same result type; any other result R comes back as Result<R, ControllerError>.
  template <class F>
  auto with_locked(F&& fn);

  // Read without waiting for the lock.
  bool poisoned() const { return poisoned_.load(); }

 private:
  // The store lock: guards store_. Lock order: it comes first. While it is held, a request may
  // take the admin token cache's lock and the agent directory's (an enrollment or a revocation
  // keeps the directory in step); a session the lock of a Guarded value (the security event
  // budget); any holder the log's lock; and a revocation or a replacing session the queue lock
  // of a connection's executor, to which it posts the drop of the session it ends. Those are
  // leaves, which take no other lock while held. No code waits for the store lock while holding
  // another lock.
  std::mutex mutex_;
  // Set when a holder of the lock was left half-way through a change; read without the lock.
  std::atomic<bool> poisoned_{false};
  tarnex_store::SqliteStore store_;
};

// The error of a poisoned lock.
ControllerError store_lock_poisoned();

namespace detail {
template <class R>
struct IsControllerResult : std::false_type {};
template <class T>
struct IsControllerResult<tarnex::Result<T, ControllerError>> : std::true_type {};
}  // namespace detail

template <class F>
auto SharedStore::with_locked(F&& fn) {
  using R = std::invoke_result_t<F, tarnex_store::SqliteStore&>;
  if constexpr (detail::IsControllerResult<R>::value) {
    auto held = lock();
    if (!held) return R(tarnex::Err(std::move(held).error()));
    return std::forward<F>(fn)(held->store());
  } else if constexpr (std::is_void_v<R>) {
    auto held = lock();
    if (!held) return tarnex::Result<void, ControllerError>(tarnex::Err(std::move(held).error()));
    std::forward<F>(fn)(held->store());
    return tarnex::Result<void, ControllerError>();
  } else {
    auto held = lock();
    if (!held) return tarnex::Result<R, ControllerError>(tarnex::Err(std::move(held).error()));
    return tarnex::Result<R, ControllerError>(std::forward<F>(fn)(held->store()));
  }
}

// A value shared between threads: reachable only through with_locked, only while its lock is held.
template <class T>
class Guarded {
 public:
  template <class F>
  auto with_locked(F&& fn) {
    std::lock_guard<std::mutex> held(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  // Guards value_, and only for the length of one with_locked call. A leaf: `fn` takes no other
  // lock. It may be taken while the store lock is held, never the other way round.
  std::mutex mutex_;
  T value_{};
};

// What every agent session shares beside the store; private to the controller library.
struct AgentSessionBounds;

// Handed to every request and every agent session. Each copy shares the same members; the
// store closes when the last copy is gone. Without a token cache every admin token is looked
// up in the store. Every reading of the time goes through `clock`, which must outlive the state.
struct ControllerAppState {
  std::shared_ptr<SharedStore> store;
  std::shared_ptr<const ControllerIdentity> identity;
  std::shared_ptr<const ControllerTransportSettings> settings;
  std::shared_ptr<AgentSessionBounds> sessions;
  std::shared_ptr<AdminTokenCache> admin_tokens;
  const tarnex_sys::Clock* clock = &tarnex_sys::system_clock();
};

// The state around a store, with the admin token cache loaded from it. A failed load is logged
// and leaves the cache to be filled by lookups.
ControllerAppState make_app_state(tarnex_store::SqliteStore store, ControllerIdentity identity,
                                  ControllerTransportSettings settings,
                                  const tarnex_sys::Clock& clock = tarnex_sys::system_clock());

}  // namespace tarnex_controller
