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
#include <utility>

#include "net/asio_aliases.h"
#include "net/beast_wire_socket.h"
#include "net/connection.h"
#include "net/http_messages.h"
#include "session/agent_session.h"

namespace tarnex_controller::net {

inline constexpr std::string_view kAgentSocketPath = "/api/agents/ws";

// Session store steps go to the store thread; their continuations come back to the
// connection's own thread, through its executor.
class ConnectionStoreRunner : public StoreRunner {
 public:
  ConnectionStoreRunner(std::shared_ptr<StoreExecutor> store_executor, asio::any_io_executor connection_executor,
                        std::shared_ptr<WireSocket> socket, SessionTicket session)
      : store_executor_(std::move(store_executor)), connection_executor_(std::move(connection_executor)),
        socket_(std::move(socket)), session_(std::move(session)) {}
  ConnectionStoreRunner(const ConnectionStoreRunner&) = delete;
  ConnectionStoreRunner& operator=(const ConnectionStoreRunner&) = delete;

  void run(std::function<void()> work, std::function<void()> then) override {
    store_executor_->post_step(session_, continued(std::move(work), std::move(then)));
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
      asio::post(executor, [then, socket] { run_session_continuation(*socket, then); });
    };
  }

  std::shared_ptr<StoreExecutor> store_executor_;
  asio::any_io_executor connection_executor_;
  std::shared_ptr<WireSocket> socket_;
  // After the executor: the session stops counting before the executor may go.
  SessionTicket session_;
};

// The answer to a request on the agent socket path that cannot become an agent session, or
// none for an upgrade to accept: `admitted` then holds the session's ticket, which the upgrade
// carries into the session.
std::optional<http::response<http::string_body>> agent_socket_refusal(const Request& request, const ServerContext& ctx,
                                                                      std::optional<SessionTicket>& admitted);

template <class Stream>
asio::awaitable<void> upgrade_to_agent_session(Stream& stream, const Request& request,
                                               const std::shared_ptr<const ServerContext>& ctx,
                                               ConnectionPermit& permit, SessionTicket ticket) {
  auto executor = stream.get_executor();
  beast::get_lowest_layer(stream).expires_after(ctx->limits.websocket_handshake_read);
  websocket::stream<Stream> ws(std::move(stream));
  permit.on_displaced([&ws] { beast::get_lowest_layer(ws).close(); });
  ws.read_message_max(ctx->limits.websocket_handshake_message_max);
  auto [ec] = co_await ws.async_accept(request, kAwaitTuple);
  // An upgrade that fails on the wire starts no session and logs nothing.
  if (ec) {
    permit.on_displaced({});
    co_return;
  }
  auto socket = std::make_shared<BeastWireSocket<Stream>>(std::move(ws), ctx->limits, std::move(permit));
  auto runner = std::make_shared<ConnectionStoreRunner>(ctx->store_executor, executor, socket, std::move(ticket));
  run_agent_session(socket, std::move(runner), ctx->state, [ended = ctx->on_agent_session_end](SessionResult) {
    if (ended) ended();
  });
}

}  // namespace tarnex_controller::net
