#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnex_controller {

// The admin token hashes the controller knows, kept in memory so that a request's bearer token
// is checked on the connection's thread and a request without a valid token never waits for,
// or costs, store work.
//
// The token is created by `controller init`, usually in another process and possibly while the
// controller runs, so a hash the cache does not know may still be in the store. Such a miss may
// ask the store again, but only a few times a second for the whole controller: a flood of wrong
// tokens then costs the store a handful of reads a second. Each of those reads loads every
// stored hash, whoever's request paid for it, so a token stored by another process is found
// within a second even while such a flood takes every lookup.
class AdminTokenCache {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // At most this many store lookups in any window of this length.
  static constexpr std::size_t kLookupsPerWindow = 4;
  static constexpr std::chrono::milliseconds kLookupWindow{1000};

  enum class Check {
    Known,    // the hash is cached
    LookUp,   // unknown; one lookup of the budget was taken for it
    Refused,  // unknown, and the budget is spent: answer without the store
  };

  explicit AdminTokenCache(SteadyClock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
  AdminTokenCache(const AdminTokenCache&) = delete;
  AdminTokenCache& operator=(const AdminTokenCache&) = delete;

  Check check(std::string_view hash);
  // Whether the hash is cached, in time that does not depend on where a stored hash differs.
  bool knows(std::string_view hash) const;
  // Adds a hash read from the store; one already known is not added twice.
  void add(std::string hash);

 private:
  struct State {
    std::vector<std::string> hashes;
    // The times of the latest lookups, oldest at `next` once the ring is full.
    std::array<std::chrono::steady_clock::time_point, kLookupsPerWindow> lookups{};
    std::size_t taken = 0;
    std::size_t next = 0;
  };

  template <class F>
  auto with_locked(F&& fn) const {
    std::lock_guard held(mutex_);
    return std::forward<F>(fn)(state_);
  }
  template <class F>
  auto with_locked(F&& fn) {
    std::lock_guard held(mutex_);
    return std::forward<F>(fn)(state_);
  }

  static bool known(const State& state, std::string_view hash);

  SteadyClock clock_;
  // The token cache's lock: guards state_ (the known hashes and the ring of lookup times), only
  // through with_locked. A leaf: taken, when at all, after the store lock, and nothing else is
  // locked while it is held.
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace tarnex_controller
