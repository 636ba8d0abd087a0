// The blocking HTTP client: one request per connection, run as asynchronous operations on a
// private io_context so that one deadline covers resolving, connecting, the TLS handshake,
// the request and the whole answer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/net_common.h"
#include "tarnex/cli/agent/http.h"

namespace tarnex_cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using agent_net::tcp;

// The largest answer body the client takes; controller answers are far smaller.
constexpr std::uint64_t kMaxResponseBody = 64ull * 1024 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using RequestResult = tarnex::Result<HttpResponse, CliError>;

struct Exchange {
  const ControllerEndpoint& endpoint;
  const std::string url;
  http::request<http::string_body> request;
  // Set just before the first byte of the request goes out: a failure or a time-out from then
  // on may follow a request the server has read and acted on.
  RequestReach reach = RequestReach::NotSent;
};

CliError failure(const Exchange& exchange, const std::string& text) {
  return CliError::http("request to " + exchange.url + " failed: " + text);
}

template <class Stream>
asio::awaitable<RequestResult> send_and_read(Stream& stream, Exchange& exchange, SSL* ssl) {
  exchange.reach = RequestReach::MaybeReceived;
  auto [write_error, written] = co_await http::async_write(stream, exchange.request, kTuple);
  (void)written;
  if (write_error) co_return tarnex::Err(failure(exchange, agent_net::network_error_text(write_error, ssl)));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  (void)read;
  if (read_error) co_return tarnex::Err(failure(exchange, agent_net::network_error_text(read_error, ssl)));
  auto response = parser.release();
  co_return HttpResponse{response.result_int(), std::move(response.body())};
}

asio::awaitable<void> perform(tcp::resolver& resolver, beast::tcp_stream& tcp_stream,
                              std::optional<beast::ssl_stream<beast::tcp_stream&>>& tls_stream, Exchange& exchange,
                              std::optional<RequestResult>& out) {
  auto [resolve_error, addresses] =
      co_await resolver.async_resolve(exchange.endpoint.host, std::to_string(exchange.endpoint.port), kTuple);
  if (resolve_error) {
    out = tarnex::Err(failure(exchange, agent_net::network_error_text(resolve_error)));
    co_return;
  }
  auto [connect_error, connected] = co_await tcp_stream.async_connect(addresses, kTuple);
  (void)connected;
  if (connect_error) {
    out = tarnex::Err(failure(exchange, agent_net::network_error_text(connect_error)));
    co_return;
  }
  if (auto error = agent_net::set_agent_socket_options(tcp_stream.socket())) {
    out = tarnex::Err(failure(exchange, error.message()));
    co_return;
  }
  if (!tls_stream) {
    out = co_await send_and_read(tcp_stream, exchange, nullptr);
    co_return;
  }
  SSL* ssl = tls_stream->native_handle();
  if (auto prepared = agent_net::prepare_client_stream(ssl, exchange.endpoint.host); !prepared) {
    out = tarnex::Err(failure(exchange, prepared.error()));
    co_return;
  }
  auto [handshake_error] = co_await tls_stream->async_handshake(agent_net::ssl::stream_base::client, kTuple);
  if (handshake_error) {
    out = tarnex::Err(failure(exchange, agent_net::network_error_text(handshake_error, ssl)));
    co_return;
  }
  out = co_await send_and_read(*tls_stream, exchange, ssl);
}

}  // namespace

struct HttpClient::Trust {
  agent_net::TrustSpec spec;
};

HttpClient::HttpClient(std::shared_ptr<const Trust> trust, std::chrono::milliseconds timeout)
    : trust_(std::move(trust)), timeout_(timeout) {}

tarnex::Result<HttpResponse, CliError> HttpClient::request(const ControllerEndpoint& endpoint, std::string_view method,
                                                           std::string_view path,
                                                           const std::vector<HttpHeader>& headers,
                                                           std::string_view body) const {
  return TARNEX_TRY_MAP(exchange(endpoint, method, path, headers, body),
                        [](HttpFailure failed) { return std::move(failed.error); });
}

tarnex::Result<HttpResponse, HttpFailure> HttpClient::exchange(const ControllerEndpoint& endpoint,
                                                               std::string_view method, std::string_view path,
                                                               const std::vector<HttpHeader>& headers,
                                                               std::string_view body) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  Exchange exchange{endpoint, endpoint.api_url(path), {}};
  exchange.request.method_string(beast::string_view(method.data(), method.size()));
  exchange.request.target(path.starts_with('/') ? std::string(path) : "/" + std::string(path));
  exchange.request.version(11);
  exchange.request.set(http::field::host, display_url_host(endpoint.host) + ":" + std::to_string(endpoint.port));
  exchange.request.set(http::field::connection, "close");
  for (const auto& header : headers) exchange.request.set(header.name, header.value);
  if (!body.empty()) exchange.request.body() = std::string(body);
  exchange.request.prepare_payload();

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream tcp_stream(ioc);
  std::optional<agent_net::ssl::context> context;
  std::optional<beast::ssl_stream<beast::tcp_stream&>> tls_stream;
  if (endpoint.tls) {
    auto made = agent_net::make_client_context(trust_->spec);
    if (!made) return tarnex::Err(HttpFailure{failure(exchange, made.error()), RequestReach::NotSent});
    context.emplace(std::move(*made));
    tls_stream.emplace(tcp_stream, *context);
  }
  std::optional<RequestResult> out;
  auto abort = [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    tcp_stream.socket().close(ignored);
  };
  auto answered = agent_net::run_bounded<HttpResponse>(ioc, perform(resolver, tcp_stream, tls_stream, exchange, out),
                                                       out, deadline, abort,
                                                       failure(exchange, "operation timed out").text());
  if (!answered) return tarnex::Err(HttpFailure{std::move(answered).error(), exchange.reach});
  return std::move(*answered);
}

tarnex::Result<HttpClient, CliError> http_client(const std::optional<std::filesystem::path>& ca_file,
                                                 std::chrono::milliseconds timeout) {
  auto trust = std::make_shared<HttpClient::Trust>();
  if (ca_file) {
    trust->spec.extra_certificates = TARNEX_TRY(load_pem_certificates(*ca_file));
    // Building a context now refuses a certificate the TLS library cannot take before any request.
    auto context = agent_net::make_client_context(trust->spec);
    if (!context) return tarnex::Err(CliError::http("invalid TLS CA certificate: " + context.error()));
  }
  return HttpClient(std::move(trust), timeout);
}

}  // namespace tarnex_cli
