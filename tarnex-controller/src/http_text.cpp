#include "tarnex/controller/http_text.h"

#include <algorithm>
#include <string>

#include "tarnex/json/writer.h"

namespace tarnex_controller {

namespace {

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Internal Server Error";
  }
}

}  // namespace

std::string origin_form(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const std::size_t path = target.find_first_of("/?", scheme_end + 3);
      target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    }
  }
  if (target.empty() || target.front() == '?') return std::string("/").append(target);
  return std::string(target);
}

std::string request_path(std::string_view target) {
  std::string path = origin_form(target);
  path.erase(std::min(path.find('?'), path.size()));
  return path;
}

std::string response(std::uint16_t status, std::string_view content_type, std::string_view body) {
  std::string raw;
  raw.reserve(96 + content_type.size() + body.size());
  raw += "HTTP/1.1 ";
  raw += std::to_string(status);
  raw += ' ';
  raw += reason_phrase(status);
  raw += "\r\nContent-Type: ";
  raw += content_type;
  raw += "\r\nContent-Length: ";
  raw += std::to_string(body.size());
  raw += "\r\nConnection: close\r\n\r\n";
  raw += body;
  return raw;
}

std::string_view request_body(std::string_view raw_request) {
  const std::size_t end = raw_request.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  return raw_request.substr(end + 4);
}

std::string json_escape(std::string_view text) {
  // The JSON writer's string rule, without its quotes: one home for the escaping.
  std::string quoted;
  quoted.reserve(text.size() + 2);
  tarnex_json::append_string(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string error_body(std::string_view text) { return "{\"error\":\"" + json_escape(text) + "\"}\n"; }

}  // namespace tarnex_controller
