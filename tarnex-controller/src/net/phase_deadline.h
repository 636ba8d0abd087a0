#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "net/asio_aliases.h"

namespace tarnex_controller::net {

// The deadline of an HTTP connection's current phase: waiting for a request, reading it,
// writing the answer. Moving the deadline stores a time and nothing else; one timer per
// connection wakes when the deadline can first fall due and only then looks where it has moved
// since. The stream's own time-out would instead start and cancel a timer wait on every read
// and every write, several times per request. When the deadline passes, the socket is closed,
// which ends whatever read or write is pending.
//
// The connection's executor runs on one thread, so the timer's handler never runs beside the
// connection's own code.
class PhaseDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `close` closes the connection's socket when a phase runs out, on the connection's thread.
  PhaseDeadline(const asio::any_io_executor& executor, std::function<void()> close)
      : state_(std::make_shared<State>(executor, std::move(close))) {}
  ~PhaseDeadline() { stop(); }
  PhaseDeadline(const PhaseDeadline&) = delete;
  PhaseDeadline& operator=(const PhaseDeadline&) = delete;

  // The current phase ends `limit` from now.
  void arm(std::chrono::milliseconds limit) { arm_until(Clock::now() + limit); }
  // The current phase ends at `deadline`.
  void arm_until(Clock::time_point deadline) {
    State& state = *state_;
    state.deadline = deadline;
    // A deadline later than the timer's wake-up is found when the timer wakes; only an earlier
    // one needs the timer moved.
    if (!state.waiting || state.deadline < state.wake_at) wait(state_);
  }

  // Whether a phase ran out (the socket has then been closed).
  bool expired() const { return state_->expired; }
  // A read or write error, or the time-out that caused it.
  beast::error_code reason(const beast::error_code& ec) const {
    return ec && expired() ? beast::error_code(beast::error::timeout) : ec;
  }

  // Lets go of the stream for good: before it moves elsewhere or ends.
  void stop() {
    if (!state_->close) return;
    state_->close = nullptr;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, std::function<void()> closer)
        : timer(executor), close(std::move(closer)) {}
    asio::steady_timer timer;
    std::function<void()> close;
    Clock::time_point deadline{};
    Clock::time_point wake_at{};
    bool waiting = false;
    bool expired = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    state->wake_at = state->deadline;
    state->waiting = true;
    // Moving the expiry cancels a pending wait; its handler sees operation_aborted and leaves
    // the new wait in charge.
    state->timer.expires_at(state->wake_at);
    state->timer.async_wait([state](const beast::error_code& ec) {
      if (ec == asio::error::operation_aborted || !state->close) return;
      state->waiting = false;
      if (Clock::now() < state->deadline) return wait(state);
      state->expired = true;
      state->close();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace tarnex_controller::net
