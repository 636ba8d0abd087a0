#include "tarnex/cli/control_chars.h"

#include "tarnex/base/text.h"

namespace tarnex_cli {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The end of the longest prefix of at most `max_bytes` bytes that does not split a character.
std::size_t prefix_end(std::string_view text, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    tarnex_base::text::decode_utf8(text, next);
    if (next > max_bytes) break;
    pos = next;
  }
  return pos;
}

}  // namespace

bool contains_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_control(tarnex_base::text::decode_utf8(text, pos))) return true;
  }
  return false;
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = tarnex_base::text::decode_utf8(text, pos);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c)) {
      out += "\\u{";
      if (c >= 0x10) out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
      out += "}";
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string shown_value(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return escape_controls(text);
  return escape_controls(text.substr(0, prefix_end(text, max_bytes))) + "... (" + std::to_string(text.size()) +
         " bytes)";
}

}  // namespace tarnex_cli
