#pragma once

// The open connections counted against their cap. Completing a request proves nothing: a
// keep-alive connection, a hello whose key is not proven yet and a public body sent at a legal
// pace are all free for an outsider. So a connection holds its place only while it carries proven
// work (an agent session whose key has proven itself, a request whose admin token has been
// verified and is being served); every other connection can be displaced, the one the
// controller has waited on longest first. Connections that can be displaced are also bounded per
// source address, and the handshakes that name one agent per agent.
//
// "Waited longest" counts from the moment the controller last started waiting on the peer or had
// progress from it, never from the accept: a connection that was busy a minute ago and waits for
// its next head since a second is younger than one that waits since ten. And a connection whose
// bytes already wait in its socket buffer has not kept the controller waiting at all, however
// long ago it was accepted: under load its own thread may not have read them yet (the client
// sent its head or its hello right away), and taken for idle it would be cut with its request
// unanswered. Before one that waits for input gives way, its socket is asked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarnex_controller::net {

class ConnectionTable {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  enum class Outcome : std::uint8_t {
    Admitted,
    // Admitted in place of the longest-waiting connection of the same address, which had as many
    // that can be displaced as one address may have.
    DisplacedSameAddress,
    // Admitted in place of the longest-waiting connection of all, the table being full.
    DisplacedAtCap,
    // The table is full and no connection in it can be displaced.
    Refused,
  };

  // What the controller waits on a connection without proven work for.
  enum class Wait : std::uint8_t {
    // The peer's next bytes: its first or next head, its next handshake message.
    ForInput,
    // The peer to go on with what it started: a public body to arrive, an answer to be read
    // (or made meanwhile).
    OnPeer,
  };
  // Whether bytes wait unread in the connection's socket buffer. Called under the table's lock
  // from the accepting thread, so it only asks the kernel about the descriptor, never touches
  // the connection's own objects. A connection that has closed its socket and not yet given its
  // place back may be asked about a descriptor reused meanwhile: the answer then only puts off
  // the displacement of a connection that is ending anyway.
  using InputProbe = std::function<bool()>;
  // At most this many connections are asked per choice; if every one has input waiting, the
  // controller is that far behind, and a new connection is better refused than one of them cut.
  static constexpr std::size_t kProbesPerChoice = 16;

  struct Admission {
    Outcome outcome = Outcome::Refused;
    Id id = 0;
    // The displaced connection's close, for the caller to run once the table's lock is let go.
    std::function<void()> close_displaced;
  };

  // `per_address`: connections of one address that can be displaced; `handshakes_per_agent`:
  // connections whose hello names one agent and whose key has not proven itself yet.
  ConnectionTable(std::size_t cap, std::size_t per_address, std::size_t handshakes_per_agent);

  // Takes a place for a new connection from `address`, waiting for its first bytes. `close` ends
  // that connection should it be displaced in turn; it must be safe to call from any thread, and
  // after the connection ended.
  Admission admit(const std::string& address, Clock::time_point now, std::function<void()> close,
                  InputProbe probe = {});
  // From `now` on the controller waits on the peer for `what`, after the peer's last progress:
  // the connection can be displaced, judged from `now`. It holds no proven work any more.
  void waits(Id id, Wait what, Clock::time_point now);
  // The connection's hello named the enrolled agent `agent`, and its key is still to prove
  // itself: it counts among that agent's handshakes, judged from `now`. Returns the close of the
  // agent's longest-waiting handshake when that makes one too many (run it without the lock).
  std::function<void()> names_agent(Id id, const std::string& agent, Clock::time_point now);
  // The connection carries proven work: it holds its place until it waits again or ends.
  void proven(Id id);
  // The connection has ended (or was displaced, which released it already).
  void release(Id id);

  std::size_t cap() const { return cap_; }
  std::size_t open();
  // The connections that a new one may displace.
  std::size_t displaceable();

 private:
  enum class State : std::uint8_t { ForInput, OnPeer, Proven };
  // Oldest first: the time the controller started waiting, then the id for equal times.
  using Key = std::pair<Clock::time_point, Id>;

  struct Entry {
    std::string address;
    // The enrolled agent its hello named, while its key is not proven; empty otherwise.
    std::string agent;
    std::function<void()> close;
    InputProbe probe;
    State state = State::ForInput;
    Clock::time_point since{};
  };

  static bool displaceable_state(State state) { return state != State::Proven; }
  void list(Id id, const Entry& entry);
  void unlist(Id id, const Entry& entry);
  // The longest-waiting connection of `candidates` that has no input waiting. Those found with
  // input have made progress: they are judged from `now` on.
  std::optional<Id> choose(const std::set<Key>& candidates, Clock::time_point now);
  // Removes the connection from the table and hands out its close.
  std::function<void()> displace(Id id);

  const std::size_t cap_;
  const std::size_t per_address_;
  const std::size_t per_agent_;
  // Guards everything below. Held only for these maps, never while a close runs, and never
  // together with another lock.
  std::mutex mutex_;
  std::unordered_map<Id, Entry> entries_;
  // The connections that can be displaced, longest-waiting first, in all and by address; those
  // whose hello named an agent also by that agent.
  std::set<Key> displaceable_;
  std::unordered_map<std::string, std::set<Key>> by_address_;
  std::unordered_map<std::string, std::set<Key>> by_agent_;
  Id next_ = 1;
};

}  // namespace tarnex_controller::net
