#pragma once

// The open connections counted against their cap, with the ones that have not yet shown what
// they are (no request head read, or no agent hello) kept apart: those are what an outsider
// holds for nothing, so they are bounded per source address, and a new connection displaces the
// one of them that has waited longest rather than being refused.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace tarnex_controller::net {

class ConnectionTable {
 public:
  using Id = std::uint64_t;

  enum class Outcome : std::uint8_t {
    Admitted,
    // Admitted in place of the oldest waiting connection of the same address, which had as many
    // waiting as one address may have.
    DisplacedSameAddress,
    // Admitted in place of the oldest waiting connection of all, the table being full.
    DisplacedAtCap,
    // The table is full and every connection in it has completed a request head or a hello.
    Refused,
  };

  struct Admission {
    Outcome outcome = Outcome::Refused;
    Id id = 0;
    // The displaced connection's close, for the caller to run once the table's lock is let go.
    std::function<void()> close_displaced;
  };

  // A connection is not waiting any more once it has completed a request head or a hello.
  ConnectionTable(std::size_t cap, std::size_t waiting_per_address);

  // Takes a place for a new connection from `address`, waiting. `close` ends that connection
  // should it be displaced in turn; it must be safe to call from any thread, and after the
  // connection ended.
  Admission admit(const std::string& address, std::function<void()> close);
  // The connection has completed a request head or a hello: it can no longer be displaced.
  void mark_completed(Id id);
  // The connection has ended (or was displaced, which released it already).
  void release(Id id);

  std::size_t cap() const { return cap_; }
  std::size_t open();
  std::size_t waiting();

 private:
  struct Entry {
    std::string address;
    std::function<void()> close;
    bool waiting = true;
  };

  void forget_waiting(Id id, const std::string& address);

  const std::size_t cap_;
  const std::size_t waiting_per_address_;
  // Guards everything below. Held only for these maps, never while a close runs, and never
  // together with another lock.
  std::mutex mutex_;
  std::unordered_map<Id, Entry> entries_;
  // Ids grow with admission, so the first waiting id is the one that has waited longest.
  std::set<Id> waiting_;
  std::unordered_map<std::string, std::set<Id>> waiting_by_address_;
  Id next_ = 1;
};

}  // namespace tarnex_controller::net
