// The agent's WebSocket client. Every operation runs asynchronously on the connection's own
// io_context behind a blocking interface, so that connecting, each write and each read can be
// given a deadline: a controller that stops answering must never hold the agent for ever.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <type_traits>

#include "net/net_common.h"
#include "tarnex/cli/agent/http.h"
#include "tarnex/cli/agent/ws_connection.h"

namespace tarnex_cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using agent_net::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxMessageBytes = 64u * 1024 * 1024;
constexpr std::size_t kWriteBufferBytes = 128u * 1024;
constexpr std::string_view kAgentWsPath = "/api/agents/ws";

// Which trust a connection uses, and how a failed TCP connect is reported.
enum class ConnectMode { DefaultClient, CaFile };

struct WsTarget {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;

  std::string url() const {
    return std::string(tls ? "wss://" : "ws://") + display_url_host(host) + ":" + std::to_string(port) + path;
  }
};

using ConnectResult = tarnex::Result<void, CliError>;

template <bool Tls>
class WsConnection final : public AgentWsConnection {
 public:
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  WsConnection(std::optional<agent_net::ssl::context> context, std::chrono::milliseconds io_timeout)
      : context_(std::move(context)), io_timeout_(io_timeout) {
    if constexpr (Tls) {
      ws_.emplace(ioc_, *context_);
    } else {
      ws_.emplace(ioc_);
    }
  }

  // Connects, runs the TLS handshake and the upgrade. `response` holds the upgrade's answer.
  ConnectResult open(const WsTarget& target, ConnectMode mode, std::chrono::milliseconds timeout,
                     http::response<http::string_body>& response) {
    std::optional<ConnectResult> out;
    auto abort = [&] {
      resolver_.cancel();
      close_socket();
    };
    return agent_net::run_bounded<void>(ioc_, do_open(target, mode, response, out), out,
                                        std::chrono::steady_clock::now() + timeout, abort,
                                        "websocket connect timed out");
  }

  // A controller that stops reading fills the socket's buffers and would hold a plain write
  // for ever, so a write gets the same deadline as a read.
  tarnex::Result<void, CliError> send_text(std::string_view text) override {
    std::optional<tarnex::Result<void, CliError>> out;
    return agent_net::run_bounded<void>(ioc_, do_write(text, out), out, std::chrono::steady_clock::now() + io_timeout_,
                                        [&] { close_socket(); }, "websocket write timed out");
  }

  tarnex::Result<WsFrame, CliError> read_frame() override {
    std::optional<tarnex::Result<WsFrame, CliError>> out;
    return agent_net::run_bounded<WsFrame>(ioc_, do_read(out), out, std::chrono::steady_clock::now() + io_timeout_,
                                           [&] { close_socket(); }, "websocket read timed out");
  }

  tarnex::Result<PeerEnding, CliError> await_peer_ending(std::chrono::milliseconds limit) override {
    std::optional<tarnex::Result<PeerEnding, CliError>> out;
    // The abort runs only when the limit passed: that is silence, whatever the aborted read says.
    bool silent = false;
    auto ending = agent_net::run_bounded<PeerEnding>(
        ioc_, do_await_ending(out), out, std::chrono::steady_clock::now() + limit,
        [&] {
          silent = true;
          close_socket();
        },
        "websocket read timed out");
    if (silent) return PeerEnding::Silence;
    return ending;
  }

 private:
  SSL* ssl() {
    if constexpr (Tls) {
      return ws_->next_layer().native_handle();
    } else {
      return nullptr;
    }
  }

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  asio::awaitable<void> do_open(const WsTarget& target, ConnectMode mode, http::response<http::string_body>& response,
                                std::optional<ConnectResult>& out) {
    // In CA-file mode the TCP part is reported as an operating-system failure.
    auto tcp_failure = [&](const beast::error_code& error) {
      return mode == ConnectMode::CaFile ? CliError::io(std::error_code(error))
                                         : CliError::http(agent_net::network_error_text(error));
    };
    auto [resolve_error, addresses] = co_await resolver_.async_resolve(target.host, std::to_string(target.port), kTuple);
    if (resolve_error) {
      out = tarnex::Err(tcp_failure(resolve_error));
      co_return;
    }
    auto& lowest = beast::get_lowest_layer(*ws_);
    auto [connect_error, connected] = co_await lowest.async_connect(addresses, kTuple);
    (void)connected;
    if (connect_error) {
      out = tarnex::Err(tcp_failure(connect_error));
      co_return;
    }
    if (auto error = agent_net::set_agent_socket_options(lowest.socket())) {
      out = tarnex::Err(tcp_failure(error));
      co_return;
    }
    if constexpr (Tls) {
      if (auto prepared = agent_net::prepare_client_stream(ssl(), target.host); !prepared) {
        out = tarnex::Err(CliError::http(prepared.error()));
        co_return;
      }
      auto [handshake_error] = co_await ws_->next_layer().async_handshake(agent_net::ssl::stream_base::client, kTuple);
      if (handshake_error) {
        out = tarnex::Err(CliError::http(agent_net::network_error_text(handshake_error, ssl())));
        co_return;
      }
    }
    ws_->auto_fragment(false);
    ws_->read_message_max(kMaxMessageBytes);
    // A client masks what it sends through this buffer, one write to the socket per buffer
    // full: the default of 4 KiB would cut every output chunk into many system calls.
    ws_->write_buffer_bytes(kWriteBufferBytes);
    const std::string host_header = display_url_host(target.host) + ":" + std::to_string(target.port);
    auto [upgrade_error] = co_await ws_->async_handshake(response, host_header, target.path, kTuple);
    if (upgrade_error) {
      out = tarnex::Err(CliError::http(upgrade_error == websocket::error::upgrade_declined
                                           ? "websocket upgrade refused: " + http_status_failure_text(response.result_int())
                                           : agent_net::network_error_text(upgrade_error, ssl())));
      co_return;
    }
    out = ConnectResult{};
  }

  asio::awaitable<void> do_write(std::string_view text, std::optional<tarnex::Result<void, CliError>>& out) {
    ws_->text(true);
    auto [error, written] = co_await ws_->async_write(asio::buffer(text.data(), text.size()), kTuple);
    (void)written;
    if (error) {
      out = tarnex::Err(CliError::http(agent_net::network_error_text(error, ssl())));
    } else {
      out = tarnex::Result<void, CliError>{};
    }
  }

  asio::awaitable<void> do_read(std::optional<tarnex::Result<WsFrame, CliError>>& out) {
    beast::flat_buffer buffer;
    auto [error, read] = co_await ws_->async_read(buffer, kTuple);
    (void)read;
    if (error == websocket::error::closed) {
      out = WsFrame{WsFrame::Kind::Close, std::string(ws_->reason().reason.data(), ws_->reason().reason.size())};
    } else if (error) {
      out = tarnex::Err(CliError::http(agent_net::network_error_text(error, ssl())));
    } else {
      out = WsFrame{ws_->got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                    beast::buffers_to_string(buffer.data())};
    }
  }

  asio::awaitable<void> do_await_ending(std::optional<tarnex::Result<PeerEnding, CliError>>& out) {
    beast::flat_buffer buffer;
    // A close frame is answered and the connection torn down inside this read, so the
    // controller sees a complete closing handshake rather than a reset.
    auto [error, read] = co_await ws_->async_read(buffer, kTuple);
    (void)read;
    if (!error) {
      out = PeerEnding::DataFrame;
    } else if (error == websocket::error::closed) {
      out = PeerEnding::CloseFrame;
    } else if (error == asio::error::eof || error == http::error::end_of_stream ||
               error == asio::ssl::error::stream_truncated) {
      out = PeerEnding::EndOfStream;
    } else {
      out = tarnex::Err(CliError::http(agent_net::network_error_text(error, ssl())));
    }
  }

  asio::io_context ioc_;
  tcp::resolver resolver_{ioc_};
  std::optional<agent_net::ssl::context> context_;
  std::optional<websocket::stream<Next>> ws_;
  std::chrono::milliseconds io_timeout_;
};

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a redirect's Location, resolved against the current one; http and https map to
// ws and wss.
tarnex::Result<WsTarget, CliError> redirect_target(const WsTarget& current, std::string_view location) {
  struct Scheme {
    std::string_view prefix;
    std::string_view as_http;
  };
  static constexpr Scheme kSchemes[] = {
      {"ws://", "http://"}, {"wss://", "https://"}, {"http://", "http://"}, {"https://", "https://"}};
  for (const Scheme& scheme : kSchemes) {
    if (!location.starts_with(scheme.prefix)) continue;
    const std::string_view rest = location.substr(scheme.prefix.size());
    const std::size_t slash = rest.find('/');
    const std::string as_http = std::string(scheme.as_http) + std::string(rest.substr(0, slash));
    const ControllerEndpoint endpoint = TARNEX_TRY(parse_controller_url(as_http));
    return WsTarget{endpoint.tls, endpoint.host, endpoint.port,
                    slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
  }
  if (location.find("://") != std::string_view::npos) {
    return tarnex::Err(CliError::http("unsupported WebSocket redirect: " + std::string(location)));
  }
  WsTarget next = current;
  if (location.starts_with('/')) {
    next.path = std::string(location);
  } else {
    next.path = current.path.substr(0, current.path.rfind('/') + 1) + std::string(location);
  }
  return next;
}

using Connection = std::unique_ptr<AgentWsConnection>;

tarnex::Result<Connection, CliError> connect_once(const WsTarget& target, ConnectMode mode,
                                                  const agent_net::TrustSpec& trust, const WsConnectOptions& options,
                                                  http::response<http::string_body>& response) {
  if (!target.tls) {
    auto connection = std::make_unique<WsConnection<false>>(std::nullopt, options.read_timeout);
    TARNEX_TRY(connection->open(target, mode, options.connect_timeout, response));
    return Connection(std::move(connection));
  }
  auto context = agent_net::make_client_context(trust);
  if (!context) return tarnex::Err(CliError::http("invalid TLS CA certificate: " + context.error()));
  auto connection = std::make_unique<WsConnection<true>>(std::move(*context), options.read_timeout);
  TARNEX_TRY(connection->open(target, mode, options.connect_timeout, response));
  return Connection(std::move(connection));
}

tarnex::Result<Connection, CliError> connect_following_redirects(WsTarget target, const WsConnectOptions& options) {
  const agent_net::TrustSpec public_roots{};
  for (int redirects = 0;; ++redirects) {
    http::response<http::string_body> response;
    auto connection = connect_once(target, ConnectMode::DefaultClient, public_roots, options, response);
    if (connection || !is_redirect(response.result_int())) return connection;
    const std::string location(response[http::field::location]);
    if (location.empty()) return connection;
    if (redirects == kMaxWebSocketRedirects) {
      return tarnex::Err(CliError::http("too many WebSocket redirects (more than " +
                                        std::to_string(kMaxWebSocketRedirects) + ")"));
    }
    WsTarget next = TARNEX_TRY(redirect_target(target, location));
    if (target.tls && !next.tls) {
      return tarnex::Err(CliError::http("refusing WebSocket redirect from TLS to plain text: " + location));
    }
    target = std::move(next);
  }
}

}  // namespace

std::string agent_websocket_url(const ControllerEndpoint& endpoint) {
  return WsTarget{endpoint.tls, endpoint.host, endpoint.port, std::string(kAgentWsPath)}.url();
}

tarnex::Result<std::unique_ptr<AgentWsConnection>, CliError> connect_agent_websocket(
    const ControllerEndpoint& endpoint, const std::optional<std::filesystem::path>& tls_ca_cert,
    const WsConnectOptions& options) {
  const WsTarget target{endpoint.tls, endpoint.host, endpoint.port, std::string(kAgentWsPath)};
  if (!tls_ca_cert) return connect_following_redirects(target, options);
  agent_net::TrustSpec trust{agent_net::RootSet::None, {}};
  if (target.tls) {
    // Only the certificates of the CA file are trusted here; a plain connection never reads it.
    trust.extra_certificates = TARNEX_TRY(load_pem_certificates(*tls_ca_cert));
    if (trust.extra_certificates.empty()) {
      return tarnex::Err(CliError::http("TLS CA certificate file has no certificates: " + display_path(*tls_ca_cert)));
    }
  }
  http::response<http::string_body> response;
  return connect_once(target, ConnectMode::CaFile, trust, options, response);
}

}  // namespace tarnex_cli
