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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/asio_aliases.h"
#include "net/connection.h"
#include "net/http_messages.h"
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

// The agent session's view of one upgraded connection.
template <class Stream>
class BeastWireSocket : public WireSocket, public std::enable_shared_from_this<BeastWireSocket<Stream>> {
 public:
  BeastWireSocket(websocket::stream<Stream> ws, const ServerLimits& limits, ConnectionPermit permit)
      : ws_(std::move(ws)), limits_(limits), permit_(std::move(permit)),
        descriptor_(beast::get_lowest_layer(ws_).socket().native_handle()) {
    heard_now();
    ws_.auto_fragment(false);
    // The socket layer answers a close frame itself and then tears the connection down; a peer
    // that has already gone makes that answer fail, but the peer did close.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
    permit_.on_displaced([this] { drop(); });
  }

  void agent_named(const std::string& agent_id) override { permit_.names_agent(agent_id); }
  void key_proven() override {
    proven_ = true;
    permit_.proven();
  }

  void read_text(ReadPhase phase, std::chrono::milliseconds task_silence, std::function<void(WireRead)> done) override {
    // One absolute deadline per read before the data phase, one for the whole snapshots phase,
    // and one per read of a task's data phase: a peer that trickles skipped frames cannot keep
    // the connection for ever, nor can one that has gone silent.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    // Until its key has proven itself the peer is judged by how long it keeps the controller
    // waiting for its next handshake message.
    if (!proven_) permit_.waits(ConnectionTable::Wait::ForInput);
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
    read_until(deadline, std::move(done));
  }

  void send_text(std::string text, std::function<void(std::optional<std::string>)> done) override {
    auto owned = std::make_shared<std::string>(std::move(text));
    ws_.text(true);
    beast::get_lowest_layer(ws_).expires_after(limits_.websocket_handshake_read);
    ws_.async_write(asio::buffer(*owned), [self = this->shared_from_this(), owned, done = std::move(done)](
                                              beast::error_code ec, std::size_t) {
      run_session_continuation(*self, [&] {
        if (ec) return done(ec.message());
        done(std::nullopt);
      });
    });
  }

  void close(std::function<void()> done) override {
    beast::get_lowest_layer(ws_).expires_after(limits_.websocket_close);
    ws_.async_close(websocket::close_reason{}, [self = this->shared_from_this(), done = std::move(done)](
                                                   beast::error_code) { run_session_continuation(*self, done); });
  }

  void drop() override {
    {
      std::lock_guard lock(descriptor_mutex_);
      open_ = false;
      beast::get_lowest_layer(ws_).close();
    }
    // Nothing more reaches the peer: its place is free at once, not when the session has let go.
    permit_.release();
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
    std::lock_guard lock(descriptor_mutex_);
    if (!open_) return false;
    // Data still unread keeps the descriptor readable; only the end of the peer's sending, a
    // reset or an error say that it has gone.
    pollfd polled{descriptor_, POLLRDHUP, 0};
    if (::poll(&polled, 1, 0) <= 0) return true;
    return (polled.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

 private:
  // Now plus the task's silence and the grace; none when that lies beyond any real wait.
  std::optional<std::chrono::steady_clock::time_point> silence_deadline(std::chrono::milliseconds task_silence) const {
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
    const auto grace = limits_.websocket_silence_grace;
    if (task_silence < std::chrono::milliseconds::zero() || task_silence >= kLongest - grace) return std::nullopt;
    return std::chrono::steady_clock::now() + task_silence + grace;
  }

  void read_until(std::optional<std::chrono::steady_clock::time_point> deadline, std::function<void(WireRead)> done) {
    if (deadline) {
      beast::get_lowest_layer(ws_).expires_at(*deadline);
    } else {
      beast::get_lowest_layer(ws_).expires_never();
    }
    buffer_.clear();
    ws_.async_read(buffer_, [self = this->shared_from_this(), deadline, done = std::move(done)](beast::error_code ec,
                                                                                              std::size_t) mutable {
      run_session_continuation(*self, [&] {
        if (!ec && !self->ws_.got_text()) return self->read_until(deadline, std::move(done));
        if (!ec) {
          self->heard_now();
          return done(WireRead{WireRead::Kind::Text, beast::buffers_to_string(self->buffer_.data())});
        }
        if (ec == websocket::error::closed || is_end_of_stream(ec) || self->close_received_) {
          return done(WireRead{WireRead::Kind::Closed, {}});
        }
        if (ec == beast::error::timeout) return done(WireRead{WireRead::Kind::Error, "websocket read timed out"});
        done(WireRead{WireRead::Kind::Error, ec.message()});
      });
    });
  }

  void heard_now() { heard_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

  websocket::stream<Stream> ws_;
  ServerLimits limits_;
  ConnectionPermit permit_;
  bool proven_ = false;
  // The socket's descriptor, polled from the store's thread by peer_waiting(). Only drop() closes
  // it while the session may wait for a step (every other close follows an operation pending on
  // the connection, and the session posts no step then), so drop() and the poll share a lock.
  const int descriptor_;
  // Guards open_: held to close the socket in drop() and to poll its descriptor; a leaf.
  mutable std::mutex descriptor_mutex_;
  bool open_ = true;
  // When the last text frame was read (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> heard_{0};
  beast::flat_buffer buffer_;
  std::optional<std::chrono::steady_clock::time_point> snapshots_deadline_;
  bool close_received_ = false;
};

}  // namespace tarnex_controller::net
