#pragma once

// The agent socket path: the upgrade check, and the hand-over of an upgraded connection to an
// agent session whose store steps run on the store thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "net/asio_aliases.h"
#include "net/beast_wire_socket.h"
#include "net/connection.h"
#include "net/http_messages.h"
#include "net/phase_deadline.h"
#include "session/agent_session.h"

namespace tarnex_controller::net {

inline constexpr std::string_view kAgentSocketPath = "/api/agents/ws";

// Session store steps go to the store thread; their continuations come back to the
// connection's own thread, through its executor. Until the agent's key has proven itself the
// session holds no share of the store's time: what it asks of the store then (its hello, when
// the agents could not be loaded at start) runs as upkeep, behind every admitted session.
class ConnectionStoreRunner : public StoreRunner {
 public:
  ConnectionStoreRunner(std::shared_ptr<StoreExecutor> store_executor, asio::any_io_executor connection_executor,
                        std::shared_ptr<WireSocket> socket, const ServerLimits& limits)
      : store_executor_(std::move(store_executor)), connection_executor_(std::move(connection_executor)),
        socket_(std::move(socket)), sessions_max_(limits.agent_sessions_admitted_max),
        wait_max_(limits.store_session_wait_max) {}
  ConnectionStoreRunner(const ConnectionStoreRunner&) = delete;
  ConnectionStoreRunner& operator=(const ConnectionStoreRunner&) = delete;

  std::optional<SessionNumber> admit() override {
    if (!ticket_) ticket_ = store_executor_->admit_session(sessions_max_, wait_max_);
    if (!ticket_) return std::nullopt;
    return ticket_->number();
  }

  void stranded() override { store_executor_->session_stranded(); }

  void run(std::function<void()> work, std::function<void()> then) override {
    if (ticket_) return store_executor_->post_step(*ticket_, continued(std::move(work), then));
    // Dropped when the upkeep queue is full: the continuation still runs, and finds that nothing
    // was done.
    store_executor_->post_upkeep(continued(std::move(work), then),
                                 [executor = connection_executor_, socket = socket_, then] {
                                   resume(executor, socket, then);
                                 });
  }

  // Holds no socket: a refused connection is closed at once, whenever its record is written.
  void run_upkeep(std::function<void()> work) override { store_executor_->post_upkeep(std::move(work)); }

 private:
  std::function<void()> continued(std::function<void()> work, std::function<void()> then) const {
    return [work = std::move(work), then = std::move(then), executor = connection_executor_, socket = socket_] {
      // A step that threw has left the store lock poisoned; the continuation still runs and
      // finds no result, which ends the session as a failure.
      try {
        work();
      } catch (...) {
      }
      resume(executor, socket, then);
    };
  }

  // Runs `then` on the connection's own thread.
  static void resume(const asio::any_io_executor& executor, const std::shared_ptr<WireSocket>& socket,
                     const std::function<void()>& then) {
    asio::post(executor, [then, socket] { run_session_continuation(*socket, then); });
  }

  std::shared_ptr<StoreExecutor> store_executor_;
  asio::any_io_executor connection_executor_;
  std::shared_ptr<WireSocket> socket_;
  const std::size_t sessions_max_;
  const std::chrono::milliseconds wait_max_;
  // From the proof of the agent's key to the session's end. After the executor: the session
  // stops counting before the executor may go.
  std::optional<SessionTicket> ticket_;
};

// The answer to a request on the agent socket path that cannot become an agent session, or
// none for an upgrade to accept. An upgrade is refused when the store could not serve one more
// session now; it takes no share of the store's time itself, since it proves nothing.
std::optional<http::response<http::string_body>> agent_socket_refusal(const Request& request, const ServerContext& ctx);

// Hands the connection over to an agent session; `place` goes with it when the upgrade
// succeeds. On failure the socket is closed and `place` is left to its holder.
template <class Stream>
asio::awaitable<void> upgrade_to_agent_session(Stream& stream, const Request& request,
                                               const std::shared_ptr<const ServerContext>& ctx, PlaceHold& place) {
  auto executor = stream.get_executor();
  // No more an HTTP connection that a stop waits for; until its 101 answer is read, it waits on
  // its peer.
  place->became_session();
  place->waits(ConnectionPlace::Wait::OnPeer);
  // From here on it may buffer a whole handshake message until its key has proven itself.
  place->weighs(ConnectionPlace::Weight::WebSocket);
  websocket::stream<Stream> ws(std::move(stream));
  ConnectionPlace& held = *place;
  const auto close = [&ws, &held] { held.close_socket([&ws] { beast::get_lowest_layer(ws).close(); }); };
  place->on_close(close);
  ws.read_message_max(ctx->limits.websocket_handshake_message_max);
  beast::error_code ec;
  {
    // The 101 answer is the peer's to read in the time a handshake message takes; running out,
    // it is closed through its place like every other connection.
    PhaseDeadline deadline(executor, close);
    deadline.arm(ctx->limits.websocket_handshake_read);
    std::tie(ec) = co_await ws.async_accept(request, kAwaitTuple);
  }
  // An upgrade that fails on the wire starts no session and logs nothing.
  if (ec) {
    place->on_close({});
    close();
    co_return;
  }
  auto socket = std::make_shared<BeastWireSocket<Stream>>(std::move(ws), ctx->limits, std::move(place));
  auto runner = std::make_shared<ConnectionStoreRunner>(ctx->store_executor, executor, socket, ctx->limits);
  run_agent_session(socket, std::move(runner), ctx->state, [ended = ctx->on_agent_session_end](SessionResult) {
    if (ended) ended();
  });
}

}  // namespace tarnex_controller::net
