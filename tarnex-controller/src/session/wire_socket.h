#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

// The two things an agent session needs from the world, kept small so that the session can be
// driven by the network code and, in tests, by a scripted socket and an inline store.
namespace tarnex_controller {

// Before the data phase the peer has not proven anything yet: each read is bounded in time and
// size. A session that was sent no task owes only its two snapshots, which must be complete
// within one deadline for the whole phase. In the data phase of a delivered task, each read waits
// for as long as the task may legitimately send nothing, plus the connection's grace: a peer that
// has gone silent (a host without power, a frozen link) ends the session. Frames that are
// skipped (binary, ping, pong) never extend a deadline.
enum class ReadPhase : std::uint8_t { Handshake, Snapshots, Data };

struct WireRead {
  enum class Kind : std::uint8_t { Text, Closed, Error };
  Kind kind = Kind::Closed;
  // The frame's text, or the transport error's text.
  std::string text;
};

// One WebSocket connection that speaks text frames. Each operation calls its completion
// exactly once, on the connection's own thread of control; at most one operation is pending.
class WireSocket {
 public:
  virtual ~WireSocket() = default;
  // The next text frame; binary, ping and pong frames are skipped (pings are answered).
  // `task_silence` is what the Data phase's bound starts from; the other phases ignore it.
  virtual void read_text(ReadPhase phase, std::chrono::milliseconds task_silence,
                         std::function<void(WireRead)> done) = 0;
  // One text frame; the completion gets the transport error's text, or nothing.
  virtual void send_text(std::string text, std::function<void(std::optional<std::string>)> done) = 0;
  // A close frame without status code or reason, bounded in time; its outcome is not reported.
  virtual void close(std::function<void()> done) = 0;
  // Drops the connection without a close frame.
  virtual void drop() = 0;
  // The same from any thread: the drop runs on the connection's own thread, where it ends the
  // operation that is pending.
  virtual void drop_soon() = 0;
  // The peer's IP address as text, or empty when it is not known.
  virtual std::string peer_address() const = 0;
  // Whether the peer may still be waiting for an answer to the last message read: its connection
  // has not closed, and that message came within the time the peer waits for an answer. Safe from
  // any thread while the session waits for a store step.
  virtual bool peer_waiting() const { return true; }
  // The peer's key has proven itself: the connection is an agent's session and holds its place.
  // Until then, whatever agent its hello named, it is a connection like any other that has proven
  // nothing, and may give way to a newer one.
  virtual void key_proven() {}
};

// Hands store work to the thread that owns the store, so that a slow commit never blocks a
// network thread, and resumes the caller on its own thread of control once the work is done.
class StoreRunner {
 public:
  using SessionNumber = std::uint64_t;

  virtual ~StoreRunner() = default;
  // The peer's key has proven itself: the session asks for its share of the store's time. Its
  // number (never 0, larger for a later session) when the store can serve it before its agent
  // gives up; none when it cannot, and the session then ends at once. Steps run before the
  // admission hold no share (a runner with shares runs them as upkeep). A runner without shares
  // admits every session.
  virtual std::optional<SessionNumber> admit() {
    static std::atomic<SessionNumber> next{1};
    return next.fetch_add(1);
  }
  // An admitted session was dropped without being completed: its agent had given up waiting
  // for the step the store came to too late.
  virtual void stranded() {}
  virtual void run(std::function<void()> work, std::function<void()> then) = 0;
  // Store work that does not count as a session waiting for the store and that nothing waits
  // for (a budgeted security event of a refused peer): it holds neither the session nor its
  // connection. A runner without such a queue runs it as the session's own work.
  virtual void run_upkeep(std::function<void()> work) { run(std::move(work), [] {}); }
};

}  // namespace tarnex_controller
