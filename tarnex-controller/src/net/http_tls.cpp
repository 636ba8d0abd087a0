// HTTP sessions over TLS: the handshake runs in the connection's own task, never in the
// accept loop, so that a silent client holds up nobody else.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <tuple>

#include "net/http_connection.h"
#include "tarnex/core/bounded_log.h"

namespace tarnex_controller::net {
namespace {

using TlsStream = asio::ssl::stream<beast::tcp_stream>;

// Waits for the client's first bytes before any TLS engine is made: a connection that sends
// nothing costs no more than a plain one. False when the connection is to end: the client went
// away, stayed silent for the handshake's whole time, or the connection was displaced.
asio::awaitable<beast::error_code> await_first_bytes(asio::ip::tcp::socket& socket, ConnectionPlace& place,
                                                     std::chrono::steady_clock::time_point deadline_at) {
  const auto close = [&socket, &place] {
    place.close_socket([&socket] {
      beast::error_code ignored;
      socket.close(ignored);
    });
  };
  place.on_close(close);
  PhaseDeadline deadline(socket.get_executor(), close);
  deadline.arm_until(deadline_at);
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kAwaitTuple);
  co_return deadline.reason(ec);
}

asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> ctx,
                                std::shared_ptr<asio::ssl::context> tls, PlaceHold place) {
  beast::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  const auto handshake_until = std::chrono::steady_clock::now() + ctx->limits.tls_handshake;
  const auto failed = [&peer](const beast::error_code& ec) {
    // Anyone can send what is no handshake at all: the line is bounded a minute.
    tarnex_core::logging::warn_bounded("tarnex_controller", "controller_tls_handshake_failed",
                                       {{"remote_addr", endpoint_text(peer)}, {"error", ec.message()}});
  };
  beast::error_code ec = co_await await_first_bytes(socket, *place, handshake_until);
  if (ec) {
    failed(ec);
    place->on_close({});
    place->close_socket([&socket] {
      beast::error_code closed;
      socket.close(closed);
    });
    co_return;
  }
  // From here on the connection holds a TLS engine and its record buffers.
  place->weighs(ConnectionPlace::Weight::Tls);
  TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
  // A handshake proves nothing: the connection can be displaced meanwhile, and is closed through
  // its place, as its deadline closes it. serve_http names its own close before anything else
  // can run on this thread.
  ConnectionPlace& held = *place;
  const auto close = [&stream, &held] { held.close_socket([&stream] { beast::get_lowest_layer(stream).close(); }); };
  place->on_close(close);
  {
    PhaseDeadline deadline(stream.get_executor(), close);
    deadline.arm_until(handshake_until);
    std::tie(ec) = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
    ec = deadline.reason(ec);
  }
  if (ec) {
    failed(ec);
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
