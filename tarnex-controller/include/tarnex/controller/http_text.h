#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The raw HTTP/1.1 text that the router reads and writes, and that the bridge turns into the
// server's plain types. Both use these; neither reaches into the other for them.
namespace tarnex_controller {

// Whose body budget a request's body is read under: the admin's, for requests that carry a valid
// admin token, or the public routes' own (enrollment), so that what outsiders send never keeps
// an admin's body waiting.
enum class BodyReader : std::uint8_t { Admin, Public };

// A request target in origin form, path and query: an absolute-form target ("http://h/a?b")
// loses its scheme and authority, and an empty path becomes "/" ("http://h?x" is "/?x", "" is
// "/"). Any other target is kept as sent.
std::string origin_form(std::string_view target);

// The path of origin_form(target): everything before its first "?".
std::string request_path(std::string_view target);

// "HTTP/1.1 {status} {reason}\r\nContent-Type: ..\r\nContent-Length: ..\r\nConnection: close\r\n\r\n{body}"
std::string response(std::uint16_t status, std::string_view content_type, std::string_view body);

// Everything after the first CR LF CR LF of a raw request text; empty when there is none.
std::string_view request_body(std::string_view raw_request);

// The content of a JSON string for `text` (without the quotes): quote, backslash and every
// control character below U+0020 escaped.
std::string json_escape(std::string_view text);

// The error body {"error":"<text>"} with a line feed, the text escaped by json_escape.
std::string error_body(std::string_view text);

}  // namespace tarnex_controller
