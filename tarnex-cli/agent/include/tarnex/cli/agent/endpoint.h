#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"

// Where a controller is reached: the parsed controller URL and the texts built from it.
namespace tarnex_cli {

struct ControllerEndpoint {
  // As written in the URL, without the brackets of a bracketed IPv6 literal.
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;

  // "{scheme}://{host}:{port}{path}", the port always written and the path given a leading "/".
  std::string api_url(std::string_view path) const;

  bool operator==(const ControllerEndpoint&) const = default;
};

// Accepts "http://" and "https://" URLs; the path and query play no part. No user information,
// percent-decoding or case folding is done.
tarnex::Result<ControllerEndpoint, CliError> parse_controller_url(std::string_view url);

// A decimal port 0 to 65535 with an optional leading "+".
tarnex::Result<std::uint16_t, CliError> parse_controller_port(std::string_view text);

// An IPv6 literal gets its brackets back; any other host is returned unchanged.
std::string display_url_host(std::string_view host);

// The standard reason phrase of an HTTP status code, or nothing for a code without one.
std::optional<std::string_view> http_reason_phrase(unsigned status);

// "HTTP/1.1 {code} {reason}", with "request failed" for a code without a standard phrase: the
// error of a controller answer that is not the expected status.
std::string http_status_failure_text(unsigned status);

// Writes the plain-HTTP warning line to standard error when the endpoint does not use TLS.
void warn_if_insecure_http_endpoint(const ControllerEndpoint& endpoint);
// The same for a URL; a URL that does not parse is passed over (its user reports it).
void warn_if_insecure_http_url(std::string_view url);
// The warning line without its end of line, for callers that print it elsewhere.
std::string insecure_http_warning(const ControllerEndpoint& endpoint);

}  // namespace tarnex_cli
