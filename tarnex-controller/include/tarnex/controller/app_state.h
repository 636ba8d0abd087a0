#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarnex/base/result.h"
#include "tarnex/controller/admin_tokens.h"
#include "tarnex/controller/config.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/controller/data_limits.h"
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
  // take the admin token cache's lock and a session the lock of a Guarded value (the
  // unauthenticated event budget); those are leaves, which take no other lock while held. No code
  // waits for the store lock while holding another lock.
  std::mutex mutex_;
  // Set when a holder of the lock was left half-way through a change; read without the lock.
  std::atomic<bool> poisoned_{false};
  tarnex_store::SqliteStore store_;
};

// The error of a poisoned lock.
ControllerError store_lock_poisoned();

// lock_store of the shared store.
tarnex::Result<StoreLock, ControllerError> lock_store(SharedStore& shared);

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

// The agents that have a session open, and what each of those sessions still owes. An agent
// holds at most one: a second session would double every task's bookkeeping. The agent runs one
// session at a time, so when a newer session of it authenticates, an older one still open is
// dead (a lost host, a frozen link) and is replaced rather than left to lock the agent out.
//
// Used on the store thread only, where every claim, delivery and final-message step of a session
// runs, and the sweep too: so what it says is always in step with the store, and it needs no lock.
class OpenAgentSessions {
 public:
  using SessionNumber = std::uint64_t;

  // What the session that holds an agent's claim leaves behind.
  struct Holder {
    SessionNumber session = 0;
    // Ends the session's connection without a close frame. Called on the store thread; the
    // drop itself runs on the connection's own thread.
    std::function<void()> drop;
    // The job of the task delivered in the session, while its final message is not stored.
    std::optional<std::string> open_job;
  };

  // A number that no other session of this process has; callable from any thread.
  SessionNumber next_session() { return next_.fetch_add(1); }
  // Makes `holder` the agent's session. Returns the older session it replaces, if any; that
  // session no longer holds anything.
  std::optional<Holder> claim(std::string_view agent_id, Holder holder);
  // The agent's holder while session `session` holds the claim, else nullptr.
  Holder* held(std::string_view agent_id, SessionNumber session);
  // Gives session `session`'s claim back. Returns what it held, or nothing when it holds no claim
  // (never claimed, given back already, or replaced).
  std::optional<Holder> release(std::string_view agent_id, SessionNumber session);
  // Whether the agent has a session open: its delivered target may still get its result there.
  bool is_open(std::string_view agent_id) const;

 private:
  std::atomic<SessionNumber> next_{1};
  std::map<std::string, Holder, std::less<>> open_;
};

// How many security events of peers that have not authenticated are written: a peer that only
// needs a TCP connection to cause a row must not be able to fill the store. Each source address
// has a window of one minute with room for kPerMinute events; the rest are only counted, and
// the count is handed out for a log line at most once a minute.
class UnauthenticatedEventBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kPerMinute = 10;
  static constexpr std::chrono::seconds kWindow{60};
  // Addresses tracked at once. A flood from more addresses than this within one minute is not
  // written at all, so the table of windows stays small too.
  static constexpr std::size_t kMaxAddresses = 4096;

  struct Decision {
    bool record = false;
    // Events not written since the last report, when a report is due now.
    std::optional<std::uint64_t> report_dropped;
  };

  Decision admit(std::string_view address, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    unsigned written = 0;
  };
  struct State {
    std::map<std::string, Window, std::less<>> windows;
    std::optional<Clock::time_point> last_prune;
    std::uint64_t dropped = 0;
    std::optional<Clock::time_point> last_report;
  };

  static bool admit_locked(State& state, std::string_view address, Clock::time_point now);

  Guarded<State> state_;
};

// What every agent session shares beside the store.
struct AgentSessionBounds {
  // What each authenticated agent has stored of its reports in the current minute.
  AgentDataBudget data;
  OpenAgentSessions open;
  UnauthenticatedEventBudget unauthenticated_events;
};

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
