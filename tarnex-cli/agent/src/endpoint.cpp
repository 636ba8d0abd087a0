#include "tarnex/cli/agent/endpoint.h"

#include <array>
#include <cstdio>
#include <utility>

namespace tarnex_cli {

namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kHttpsScheme = "https://";

CliError host_empty() { return CliError::http("controller URL host cannot be empty"); }

bool is_wildcard_host(std::string_view host) { return host == "0.0.0.0" || host == "::"; }

struct HostAndPortText {
  std::string_view host;
  std::optional<std::string_view> port;
};

tarnex::Result<HostAndPortText, CliError> split_authority(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return tarnex::Err(CliError::http("invalid bracketed IPv6 host"));
    HostAndPortText out{authority.substr(1, close - 1), std::nullopt};
    if (out.host.empty()) return tarnex::Err(host_empty());
    // Text after the bracket that is not a port is ignored, as the default port then applies.
    const std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(':')) out.port = rest.substr(1);
    return out;
  }
  const std::size_t first = authority.find(':');
  if (first == std::string_view::npos) return HostAndPortText{authority, std::nullopt};
  if (authority.find(':', first + 1) != std::string_view::npos) {
    // An IPv6 literal written without brackets: all of it is the host.
    return HostAndPortText{authority, std::nullopt};
  }
  HostAndPortText out{authority.substr(0, first), authority.substr(first + 1)};
  if (out.host.empty()) return tarnex::Err(host_empty());
  return out;
}

}  // namespace

tarnex::Result<std::uint16_t, CliError> parse_controller_port(std::string_view text) {
  if (text.empty()) return tarnex::Err(CliError::http("controller port cannot be empty"));
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return tarnex::Err(CliError::http("invalid controller port"));
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return tarnex::Err(CliError::http("invalid controller port"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return tarnex::Err(CliError::http("invalid controller port"));
  }
  return static_cast<std::uint16_t>(value);
}

tarnex::Result<ControllerEndpoint, CliError> parse_controller_url(std::string_view url) {
  ControllerEndpoint endpoint;
  std::string_view rest;
  if (url.starts_with(kHttpScheme)) {
    rest = url.substr(kHttpScheme.size());
    endpoint.port = 80;
  } else if (url.starts_with(kHttpsScheme)) {
    rest = url.substr(kHttpsScheme.size());
    endpoint.port = 443;
    endpoint.tls = true;
  } else {
    return tarnex::Err(CliError::http("controller URL must start with http:// or https://"));
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return tarnex::Err(host_empty());
  const HostAndPortText parts = TARNEX_TRY(split_authority(authority));
  if (parts.port) endpoint.port = TARNEX_TRY(parse_controller_port(*parts.port));
  if (is_wildcard_host(parts.host)) {
    return tarnex::Err(CliError::http("controller URL must not use a wildcard host such as 0.0.0.0"));
  }
  endpoint.host = std::string(parts.host);
  return endpoint;
}

std::string display_url_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return std::string("[").append(host).append("]");
  }
  return std::string(host);
}

std::string ControllerEndpoint::api_url(std::string_view path) const {
  std::string url = tls ? "https://" : "http://";
  url += display_url_host(host);
  url += ':';
  url += std::to_string(port);
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

std::optional<std::string_view> http_reason_phrase(unsigned status) {
  static constexpr std::array<std::pair<unsigned, std::string_view>, 63> kPhrases{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {306, "Switch Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  }};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return std::nullopt;
}

std::string http_status_failure_text(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http_reason_phrase(status).value_or("request failed"));
}

std::string insecure_http_warning(const ControllerEndpoint& endpoint) {
  std::string url = endpoint.api_url("");
  while (url.ends_with('/')) url.pop_back();
  return "WARNING: insecure HTTP controller URL enabled: " + url +
         "; HTTP is test-only and not encrypted; use HTTPS for product or production environments";
}

void warn_if_insecure_http_endpoint(const ControllerEndpoint& endpoint) {
  if (endpoint.tls) return;
  const std::string line = insecure_http_warning(endpoint) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void warn_if_insecure_http_url(std::string_view url) {
  auto endpoint = parse_controller_url(url);
  if (endpoint) warn_if_insecure_http_endpoint(*endpoint);
}

}  // namespace tarnex_cli
