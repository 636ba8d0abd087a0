#include "tarnex/core/redaction.h"

#include <array>

#include "tarnex/base/text.h"

namespace tarnex_core::redaction {
namespace {

constexpr std::array<std::string_view, 4> kMarkers = {"token=", "password=", "secret=", "private_key="};

// End of the value that starts at `pos`: the first whitespace character or "&", decoded as
// UTF-8 so that no-break and ideographic spaces end a value too.
std::size_t value_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = tarnex_base::text::decode_utf8(text, next);
    if (c == U'&' || tarnex_base::text::is_unicode_whitespace(c)) break;
    pos = next;
  }
  return pos;
}

std::string redact_marker(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(marker, pos);
    if (found == std::string_view::npos) break;
    const std::size_t value_start = found + marker.size();
    out.append(text.substr(pos, value_start - pos));
    out.append(kRedacted);
    pos = value_end(text, value_start);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_secret(std::string_view text) {
  std::string out(text);
  for (const std::string_view marker : kMarkers) out = redact_marker(out, marker);
  return out;
}

}  // namespace tarnex_core::redaction
