// The transport-independent pieces of an HTTP connection: request checks, the conversions to and
// from the bridge's plain types, and the canned answers.

#include "net/http_messages.h"

#include <iterator>

#include "tarnex/base/text.h"

namespace tarnex_controller::net {
namespace {

// Whether a comma-separated header value names `token`, ignoring case and blanks.
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // A list item is surrounded by optional white space, which HTTP defines as SP and HTAB.
    const std::string_view item = tarnex_base::text::trim_ascii(value.substr(0, comma), " \t");
    if (tarnex_base::text::iequals_ascii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool header_names(const Request& request, http::field field, std::string_view token) {
  const auto [first, last] = request.equal_range(field);
  for (auto it = first; it != last; ++it) {
    if (has_token(it->value(), token)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<http::status, std::string_view>> upgrade_refusal(const Request& request) {
  using Refusal = std::pair<http::status, std::string_view>;
  if (request.method() != http::verb::get) return Refusal{http::status::method_not_allowed, "Request method must be `GET`"};
  if (!header_names(request, http::field::connection, "upgrade")) {
    return Refusal{http::status::bad_request, "Connection header did not include 'upgrade'"};
  }
  if (!header_names(request, http::field::upgrade, "websocket")) {
    return Refusal{http::status::bad_request, "`Upgrade` header did not include 'websocket'"};
  }
  if (request.find(http::field::sec_websocket_key) == request.end()) {
    return Refusal{http::status::bad_request, "`Sec-WebSocket-Key` header missing"};
  }
  if (request[http::field::sec_websocket_version] != "13") {
    return Refusal{http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"};
  }
  // Only an HTTP/1.1 connection can be taken over.
  if (request.version() != 11) {
    return Refusal{http::status::upgrade_required,
                   "WebSocket request couldn't be upgraded since no upgrade state was present"};
  }
  return std::nullopt;
}

bool expects_continue(const Request& request) {
  return header_names(request, http::field::expect, "100-continue");
}

HttpRequest bridge_head(const Request& request) {
  HttpRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  // Sized once: grown field by field, a head of thousands of fields would copy its headers over
  // and over.
  out.headers.reserve(static_cast<std::size_t>(std::distance(request.begin(), request.end())));
  for (const auto& field : request) {
    out.headers.push_back(HttpHeader{std::string(field.name_string()), std::string(field.value())});
  }
  return out;
}

HttpRequest bridge_request(Request&& request) {
  HttpRequest out = bridge_head(request);
  out.body = std::move(request.body());
  return out;
}

http::response<http::string_body> bridge_response(HttpResponse&& answer, unsigned version, bool head, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  response.set(http::field::content_type, answer.content_type);
  for (auto& header : answer.headers) response.insert(header.name, header.value);
  const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  if (!bodiless) response.content_length(answer.body.size());
  // A HEAD answer carries the length of the body it leaves out.
  if (!head && !bodiless) response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  return response;
}

http::response<http::string_body> plain_response(http::status status, std::string_view body, unsigned version,
                                                 bool keep_alive) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, kPlainText);
  response.body() = std::string(body);
  response.prepare_payload();
  response.keep_alive(keep_alive);
  return response;
}

bool unsupported_transfer_encoding(const Request& request) {
  const auto [first, last] = request.equal_range(http::field::transfer_encoding);
  if (first == last) return false;
  if (request.version() < 11) return true;
  return std::next(first) != last || !tarnex_base::text::iequals_ascii(first->value(), "chunked");
}

std::optional<http::response<http::string_body>> read_refusal(const beast::error_code& ec, ReadStage stage,
                                                              unsigned version) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return plain_response(http::status::request_header_fields_too_large, "request header fields too large", version,
                          false);
  }
  if (ec == http::error::body_limit) return plain_response(http::status::payload_too_large, kBodyTooLarge, version, false);
  if (stage == ReadStage::Head) {
    if (!is_malformed_request(ec)) return std::nullopt;
    return plain_response(http::status::bad_request, "bad request", version, false);
  }
  if (is_end_of_stream(ec) || ec == http::error::partial_message || ec == beast::error::timeout) return std::nullopt;
  return plain_response(http::status::bad_request, "Failed to buffer the request body: " + ec.message(), version,
                        false);
}

IncomingRequest::IncomingRequest(const ServerLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  parser.body_limit(limits.body_limit);
}

void IncomingRequest::count_chunk_overhead(const beast::flat_buffer& buffer, std::size_t remaining) {
  chunk_budget.emplace(buffer, remaining);
  parser.on_chunk_header(*chunk_budget);
}

std::optional<HttpResponse> IncomingRequest::admit_body(BodyReader reader, const ServerContext& ctx,
                                                        const std::string& group) {
  body_reader = reader;
  const ServerLimits& limits = ctx.limits;
  if (reader == BodyReader::Public) {
    if (parser.content_length().value_or(0) > limits.public_body_limit) {
      return HttpResponse{413, std::string(kPlainText), {}, std::string(kBodyTooLarge)};
    }
    // A chunked body meets the lower limit as its chunks arrive.
    parser.body_limit(limits.public_body_limit);
    body_room.emplace(ctx.public_bodies, 0, group);
    return std::nullopt;
  }
  const std::size_t bytes = static_cast<std::size_t>(parser.content_length().value_or(limits.body_limit));
  if (!ctx.bodies->try_take(bytes)) return bodies_busy_answer();
  body_room.emplace(ctx.bodies, bytes);
  return std::nullopt;
}

bool IncomingRequest::count_arrived() {
  const std::size_t arrived = parser.get().body().size();
  return arrived <= body_room->bytes() || body_room->grow(arrived - body_room->bytes());
}

std::chrono::milliseconds IncomingRequest::body_time(const ServerLimits& limits) const {
  if (body_reader == BodyReader::Admin) return limits.request_body;
  return public_body_time(limits, parser.content_length().value_or(limits.public_body_limit));
}

AnswerFraming answer_framing(const Request& request) {
  return AnswerFraming{request.version(), request.method() == http::verb::head, request.keep_alive()};
}

HttpResponse store_busy_answer() {
  return HttpResponse{503, "application/json", {HttpHeader{"retry-after", "1"}}, "{\"error\":\"store_busy\"}\n"};
}

HttpResponse bodies_busy_answer() {
  return HttpResponse{503, "application/json", {HttpHeader{"retry-after", "1"}}, "{\"error\":\"server_busy\"}\n"};
}

}  // namespace tarnex_controller::net
