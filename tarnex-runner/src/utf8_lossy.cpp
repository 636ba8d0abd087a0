#include "tarnex/runner/utf8_lossy.h"

namespace tarnex_runner {
namespace {

struct Prefix {
  std::size_t matched;  // bytes that belong to the sequence started at the position
  bool complete;
  bool lead_valid;
};

// Follows the well-formed byte ranges of UTF-8 (Unicode table 3-7) from `pos` and reports
// how far the sequence there is well formed.
Prefix utf8_prefix(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true, true};
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, false};
  }
  std::size_t matched = 1;
  while (matched < need && pos + matched < s.size()) {
    const unsigned char b = byte(pos + matched);
    const unsigned char lo = matched == 1 ? low : static_cast<unsigned char>(0x80);
    const unsigned char hi = matched == 1 ? high : static_cast<unsigned char>(0xBF);
    if (b < lo || b > hi) break;
    ++matched;
  }
  return {matched, matched == need, true};
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Output is mostly ASCII: copy such runs whole rather than byte by byte.
    std::size_t run = pos;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    if (run > pos) {
      out.append(bytes.substr(pos, run - pos));
      pos = run;
      continue;
    }
    const Prefix p = utf8_prefix(bytes, pos);
    if (p.complete) {
      out.append(bytes.substr(pos, p.matched));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += p.matched;
  }
  return out;
}

std::size_t incomplete_utf8_suffix_length(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::size_t pos = size - back;
    const auto b = static_cast<unsigned char>(bytes[pos]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    const Prefix p = utf8_prefix(bytes, pos);
    return (p.lead_valid && !p.complete && pos + p.matched == size) ? back : 0;
  }
  return 0;
}

}  // namespace tarnex_runner
