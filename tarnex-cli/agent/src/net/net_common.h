#pragma once

// Pieces shared by the agent's network files (the HTTP client and the WebSocket connection):
// TLS client contexts, socket options and running a piece of asynchronous work on a private
// io_context until it ends or its deadline passes. Only those files include this header.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"

namespace tarnex_cli::agent_net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

enum class RootSet { PublicRoots, None };

// Which certificates a TLS client trusts: the system's public roots or none, plus extra
// certificates (DER) added beside them.
struct TrustSpec {
  RootSet roots = RootSet::PublicRoots;
  std::vector<std::vector<std::uint8_t>> extra_certificates;
};

// A client context that verifies the peer against the trust set. A certificate the store
// refuses fails with the TLS library's text.
tarnex::Result<ssl::context, std::string> make_client_context(const TrustSpec& trust);

// Peer verification against the URL host, and SNI for DNS names (never for IP literals).
tarnex::Result<void, std::string> prepare_client_stream(SSL* ssl, const std::string& host);

// The text of a failed TLS or socket operation; a failed certificate check names its reason.
std::string network_error_text(const boost::system::error_code& error, SSL* ssl = nullptr);

// No Nagle delay, and keep-alive probes so that a vanished peer ends the connection.
boost::system::error_code set_agent_socket_options(tcp::socket& socket);

// How long the work runs after an abort before it is aborted again.
inline constexpr std::chrono::milliseconds kAbortRetryPeriod{50};

// Runs `work` on `ioc` until it ends or the deadline passes. On time-out `abort` is called (it
// closes what the work waits on) until the work has run to its end, and the time-out text is
// returned.

template <class T>
tarnex::Result<T, CliError> run_bounded(asio::io_context& ioc, asio::awaitable<void> work,
                                        std::optional<tarnex::Result<T, CliError>>& out,
                                        std::optional<SteadyTime> deadline, const std::function<void()>& abort,
                                        const std::string& timeout_text) {
  bool failed_by_exception = false;
  asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr error) {
    if (error) failed_by_exception = true;
  });
  ioc.restart();
  if (deadline) {
    ioc.run_until(*deadline);
  } else {
    ioc.run();
  }
  if (!out && !failed_by_exception) {
    // One abort is not always enough: if the deadline fell between two steps of the work (a
    // resolve that has completed but whose handler has not run yet), the next step opens a new
    // socket after the abort and would wait on it for ever. Abort again until the work has ended.
    ioc.restart();
    do {
      abort();
      ioc.run_for(kAbortRetryPeriod);
    } while (!ioc.stopped());
    return tarnex::Err(CliError::http(timeout_text));
  }
  if (!out) return tarnex::Err(CliError::http("network operation failed unexpectedly"));
  return std::move(*out);
}

}  // namespace tarnex_cli::agent_net
