#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/cli/agent/endpoint.h"
#include "tarnex/cli/cli_error.h"

// Blocking HTTP to a controller: the client of the agent and the operator (HTTP or HTTPS, one
// deadline for the whole request) and raw HTTP/1.1 text to a local controller on 127.0.0.1.
namespace tarnex_cli {

inline constexpr std::chrono::milliseconds kHttpRequestTimeout{30'000};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// How far a request that got no answer went. Until its first byte is written a request can have
// been acted on nowhere; from then on a server may have read it whole and acted on it, whatever
// became of the answer.
enum class RequestReach { NotSent, MaybeReceived };

struct HttpFailure {
  CliError error;
  RequestReach reach;
};

// A blocking HTTP/1.1 client. Every request opens its own connection and must be over, from
// name resolution to the last byte of the answer, within the client's time-out. It reads no
// proxy settings and follows no redirects: a 3xx answer is returned as it is.
class HttpClient {
 public:
  struct Trust;  // the TLS settings shared by the client's requests

  explicit HttpClient(std::shared_ptr<const Trust> trust,
                      std::chrono::milliseconds timeout = kHttpRequestTimeout);

  tarnex::Result<HttpResponse, CliError> request(const ControllerEndpoint& endpoint, std::string_view method,
                                                 std::string_view path, const std::vector<HttpHeader>& headers,
                                                 std::string_view body) const;

  // request(), telling also whether a failed request may have reached the server.
  tarnex::Result<HttpResponse, HttpFailure> exchange(const ControllerEndpoint& endpoint, std::string_view method,
                                                     std::string_view path, const std::vector<HttpHeader>& headers,
                                                     std::string_view body) const;

 private:
  std::shared_ptr<const Trust> trust_;
  std::chrono::milliseconds timeout_;
};

// The client of the agent: the system's public roots, plus every certificate of the CA file
// when one is given (the roots are kept).
tarnex::Result<HttpClient, CliError> http_client(const std::optional<std::filesystem::path>& ca_file,
                                                 std::chrono::milliseconds timeout = kHttpRequestTimeout);

// Every certificate of a PEM file, in order, as DER bytes; blocks of other kinds are skipped.
tarnex::Result<std::vector<std::vector<std::uint8_t>>, CliError> load_pem_certificates(
    const std::filesystem::path& path);

// The canonical absolute path of a CA file that holds at least one certificate.
tarnex::Result<std::filesystem::path, CliError> canonicalize_tls_ca_cert(const std::filesystem::path& path);

// An operator request to a controller URL with the public roots only. Whatever the status,
// returns "HTTP/1.1 {code} {reason}\r\nContent-Length: {n}\r\nConnection: close\r\n\r\n{body}".
tarnex::Result<std::string, CliError> http_request_url(std::string_view url, std::string_view method,
                                                       std::string_view path, std::string_view token,
                                                       const std::optional<std::string>& body);
// http_request_url, telling also whether a failed request may have reached the controller (a
// URL that does not parse never does).
tarnex::Result<std::string, HttpFailure> http_exchange_url(std::string_view url, std::string_view method,
                                                           std::string_view path, std::string_view token,
                                                           const std::optional<std::string>& body);
// GET through http_request_url; a status other than 200 fails with the status line. Returns the body.
tarnex::Result<std::string, CliError> http_get_url(std::string_view url, std::string_view path,
                                                   std::string_view token);

// Raw HTTP/1.1 text to 127.0.0.1 over plain TCP, read until the server closes; every failure
// is CliError::Io.
tarnex::Result<std::string, CliError> http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<std::string>& body);
// GET through http_request; a status other than 200 fails with the status line. Returns the body.
tarnex::Result<std::string, CliError> http_get(std::uint16_t port, std::string_view path,
                                               const std::optional<std::string>& token);

// The body of a response text that must begin with "HTTP/1.1 200": everything after the first
// blank line.
tarnex::Result<std::string, CliError> body_of_ok_response(std::string_view response);

}  // namespace tarnex_cli
