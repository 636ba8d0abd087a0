// HTTP sessions over TLS: the handshake runs in the connection's own task, never in the
// accept loop, so that a silent client holds up nobody else.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <tuple>

#include "net/http_connection.h"
#include "tarnex/core/bounded_log.h"

namespace tarnex_controller::net {
namespace {

using TlsStream = asio::ssl::stream<beast::tcp_stream>;

asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> ctx,
                                std::shared_ptr<asio::ssl::context> tls, PlaceHold place) {
  beast::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
  // A handshake proves nothing: the connection can be displaced meanwhile, and is closed through
  // its place, as its deadline closes it. serve_http names its own close before anything else
  // can run on this thread.
  ConnectionPlace& held = *place;
  const auto close = [&stream, &held] { held.close_socket([&stream] { beast::get_lowest_layer(stream).close(); }); };
  place->on_close(close);
  beast::error_code ec;
  {
    PhaseDeadline deadline(stream.get_executor(), close);
    deadline.arm(ctx->limits.tls_handshake);
    std::tie(ec) = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
    ec = deadline.reason(ec);
  }
  if (ec) {
    // Anyone can send what is no handshake at all: the line is bounded a minute.
    tarnex_core::logging::warn_bounded("tarnex_controller", "controller_tls_handshake_failed",
                                       {{"remote_addr", endpoint_text(peer)}, {"error", ec.message()}});
    place->on_close({});
    close();
    co_return;
  }
  // A completed handshake is progress: the wait for the first request starts now.
  place->waits(ConnectionPlace::Wait::ForInput);
  co_await serve_http(std::move(stream), std::move(ctx), std::move(place));
}

}  // namespace

void serve_tls_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context,
                          std::shared_ptr<asio::ssl::context> tls, PlaceHold place) {
  auto executor = socket.get_executor();
  asio::co_spawn(executor, serve_tls(std::move(socket), std::move(context), std::move(tls), std::move(place)),
                 log_stray_exception);
}

}  // namespace tarnex_controller::net
