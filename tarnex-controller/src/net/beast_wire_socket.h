#pragma once

// The agent session's socket over an upgraded connection, written once for both transports.

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/asio_aliases.h"
#include "net/connection.h"
#include "net/http_messages.h"
#include "net/phase_deadline.h"
#include "session/wire_socket.h"

namespace tarnex_controller::net {

void log_session_fault(std::string_view what);

// Runs a continuation of an agent session on its connection's thread. The session reports its
// own failures; an exception that still escapes (a fault of ours, or memory running out) would
// leave the completion handler and end the worker's run(). It ends this session alone: the
// socket is dropped, so that an operation still pending completes and lets the session go.
template <class F>
void run_session_continuation(WireSocket& socket, F&& continuation) {
  try {
    std::forward<F>(continuation)();
    return;
  } catch (const std::exception& e) {
    log_session_fault(e.what());
  } catch (...) {
    log_session_fault("unknown exception");
  }
  socket.drop();
}

// The agent session's view of one upgraded connection. It owns the connection's place from the
// upgrade on: until the agent's key has proven itself the connection waits on its peer like any
// other that has proven nothing. The place is the socket's one home: its reads, writes and
// closing handshake are timed by a deadline that closes the socket through the place, and the
// store's thread asks the socket through the place, so that nobody asks a descriptor that was
// closed. The session runs one operation at a time, so one deadline times them all.
template <class Stream>
class BeastWireSocket : public WireSocket, public std::enable_shared_from_this<BeastWireSocket<Stream>> {
 public:
  BeastWireSocket(websocket::stream<Stream> ws, const ServerLimits& limits, PlaceHold place)
      : place_(std::move(place)),
        ws_(std::move(ws)),
        limits_(limits),
        deadline_(ws_.get_executor(), [this] { close_socket(); }) {
    heard_now();
    ws_.auto_fragment(false);
    // The socket layer answers a close frame itself and then tears the connection down, closing
    // the socket on its own: from the close frame on, nobody asks the descriptor. A peer that has
    // already gone makes that answer fail, but the peer did close.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      close_received_ = true;
      place_->close_socket([] {});
    });
    place_->on_close([this] { drop(); });
  }
  ~BeastWireSocket() override {
    deadline_.stop();
    place_->on_close({});
    close_socket();
  }
  BeastWireSocket(const BeastWireSocket&) = delete;
  BeastWireSocket& operator=(const BeastWireSocket&) = delete;

  void key_proven() override { place_->holds(); }

  void read_text(ReadPhase phase, std::chrono::milliseconds task_silence, std::function<void(WireRead)> done) override {
    // One absolute deadline per read before the data phase, one for the whole snapshots phase,
    // and one per read of a task's data phase: a peer that trickles skipped frames cannot keep
    // the connection for ever, nor can one that has gone silent.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    // Until its key has proven itself the peer is judged by how long it keeps the controller
    // waiting for its next handshake message.
    if (!proven()) place_->waits(ConnectionPlace::Wait::ForInput);
    if (phase == ReadPhase::Handshake) {
      deadline = Clock::now() + limits_.websocket_handshake_read;
    } else if (phase == ReadPhase::Snapshots) {
      if (!snapshots_deadline_) snapshots_deadline_ = Clock::now() + limits_.websocket_snapshots_read;
      deadline = snapshots_deadline_;
    } else {
      deadline = silence_deadline(task_silence);
    }
    ws_.read_message_max(phase == ReadPhase::Handshake ? limits_.websocket_handshake_message_max
                                                       : limits_.websocket_message_max);
    deadline_.arm_until(deadline.value_or(far_off()));
    read_until(std::move(done));
  }

  void send_text(std::string text, std::function<void(std::optional<std::string>)> done) override {
    // The peer is to read what is sent: a connection that has proven nothing waits on it.
    if (!proven()) place_->waits(ConnectionPlace::Wait::OnPeer);
    auto owned = std::make_shared<std::string>(std::move(text));
    ws_.text(true);
    deadline_.arm(limits_.websocket_handshake_read);
    ws_.async_write(asio::buffer(*owned), [self = this->shared_from_this(), owned, done = std::move(done)](
                                              beast::error_code ec, std::size_t) {
      run_session_continuation(*self, [&] {
        // The write's deadline ends with it, as a read's does.
        self->deadline_.arm_until(far_off());
        if (ec) return done(self->deadline_.reason(ec).message());
        done(std::nullopt);
      });
    });
  }

  void close(std::function<void()> done) override {
    // The closing handshake closes the socket itself: nobody may ask it from now on. A peer that
    // does not answer the close frame is cut at the close time, through the place.
    place_->close_socket([] {});
    deadline_.arm(limits_.websocket_close);
    ws_.async_close(websocket::close_reason{}, [self = this->shared_from_this(), done = std::move(done)](
                                                   beast::error_code) { run_session_continuation(*self, done); });
  }

  void drop() override {
    close_socket();
    // Nothing more reaches the peer: its place is free at once, not when the session has let go.
    // The hold itself stays until the socket goes, so that the store's thread, asking the socket
    // through it (peer_waiting), never meets it gone; a place given back answers no poll.
    place_->on_close({});
    place_->release();
  }

  void drop_soon() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->drop(); });
  }

  std::string peer_address() const override {
    beast::error_code ec;
    auto endpoint = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
  }

  bool peer_waiting() const override {
    const std::chrono::steady_clock::time_point heard{std::chrono::steady_clock::duration(heard_.load())};
    if (std::chrono::steady_clock::now() - heard > limits_.agent_read_limit) return false;
    // Data still unread keeps the descriptor readable; only the end of the peer's sending, a
    // reset or an error say that it has gone. A socket closed (or dropped) answers nothing.
    const std::optional<short> events = place_->poll_now(POLLRDHUP);
    return events && (*events & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

 private:
  bool proven() const { return place_->holding(); }

  // A deadline beyond any real wait: the read is not timed.
  static std::chrono::steady_clock::time_point far_off() {
    return std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
  }

  // Every close of ours: through the place, under the lock its polls take.
  void close_socket() {
    place_->close_socket([this] { beast::get_lowest_layer(ws_).close(); });
  }

  // Now plus the task's silence and the grace; none when that lies beyond any real wait.
  std::optional<std::chrono::steady_clock::time_point> silence_deadline(std::chrono::milliseconds task_silence) const {
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
    const auto grace = limits_.websocket_silence_grace;
    if (task_silence < std::chrono::milliseconds::zero() || task_silence >= kLongest - grace) return std::nullopt;
    return std::chrono::steady_clock::now() + task_silence + grace;
  }

  void read_until(std::function<void(WireRead)> done) {
    buffer_.clear();
    ws_.async_read(buffer_, [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec,
                                                                                    std::size_t) mutable {
      run_session_continuation(*self, [&] {
        if (!ec && !self->ws_.got_text()) return self->read_until(std::move(done));
        // The read's deadline ends with it: what follows (a store step, a send) is timed apart.
        const bool expired = self->deadline_.expired();
        self->deadline_.arm_until(far_off());
        if (!ec) {
          self->heard_now();
          return done(WireRead{WireRead::Kind::Text, beast::buffers_to_string(self->buffer_.data())});
        }
        if (expired) return done(WireRead{WireRead::Kind::Error, "websocket read timed out"});
        if (ec == websocket::error::closed || is_end_of_stream(ec) || self->close_received_) {
          return done(WireRead{WireRead::Kind::Closed, {}});
        }
        done(WireRead{WireRead::Kind::Error, ec.message()});
      });
    });
  }

  void heard_now() { heard_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

  // First: given back only after the socket is closed (the destructor closes it). Never emptied
  // before: the store's thread asks the socket through it.
  const PlaceHold place_;
  websocket::stream<Stream> ws_;
  ServerLimits limits_;
  // Times each read (see ServerLimits for the phases), each write and the closing handshake.
  PhaseDeadline deadline_;
  // When the last text frame was read (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> heard_{0};
  beast::flat_buffer buffer_;
  std::optional<std::chrono::steady_clock::time_point> snapshots_deadline_;
  bool close_received_ = false;
};

}  // namespace tarnex_controller::net
