#include "tarnex/base/text.h"

#include <cstdint>
#include <cstring>

namespace tarnex_base::text {
namespace {

struct Utf8Prefix {
  std::size_t matched;  // bytes that belong to the sequence started at the position
  bool complete;
  bool lead_valid;
};

// Follows the well-formed byte ranges of UTF-8 (Unicode table 3-7) from `pos` and reports how
// far the sequence there is well formed: the end of a maximal ill-formed subsequence.
Utf8Prefix utf8_prefix(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true, true};
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false, false};
  }
  std::size_t matched = 1;
  while (matched < need && pos + matched < text.size()) {
    const unsigned char b = byte(pos + matched);
    const unsigned char lo = matched == 1 ? low : static_cast<unsigned char>(0x80);
    const unsigned char hi = matched == 1 ? high : static_cast<unsigned char>(0xBF);
    if (b < lo || b > hi) break;
    ++matched;
  }
  return {matched, matched == need, true};
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const Utf8Prefix prefix = utf8_prefix(text, pos);
  return prefix.complete ? prefix.matched : 0;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const std::size_t length = utf8_sequence_length(text, pos);
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t c = 0;
  switch (length) {
    case 0:
      pos += 1;
      return kReplacementCharacter;
    case 1:
      c = byte(pos);
      break;
    case 2:
      c = ((byte(pos) & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
      break;
    case 3:
      c = ((byte(pos) & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
      break;
    default:
      c = ((byte(pos) & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) |
          ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
      break;
  }
  pos += length;
  return c;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Eight ASCII bytes at a time: large logs and documents are mostly ASCII.
    if (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::size_t utf8_incomplete_suffix(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::size_t pos = size - back;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    const Utf8Prefix prefix = utf8_prefix(text, pos);
    return (prefix.lead_valid && !prefix.complete && pos + prefix.matched == size) ? back : 0;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Text is mostly ASCII: copy such runs whole rather than byte by byte.
    std::size_t run = pos;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    if (run > pos) {
      out.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    const Utf8Prefix prefix = utf8_prefix(text, pos);
    if (prefix.complete) {
      out.append(text.substr(pos, prefix.matched));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += prefix.matched;
  }
  return out;
}

std::string_view trim_unicode_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = decode_utf8(text, next);
    if (!is_unicode_whitespace(c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    const char32_t c = decode_utf8(text, next);
    if (next != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  return trim_unicode_end(trim_unicode_start(text));
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return text.substr(text.size());
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string_view trim_ascii_blanks(std::string_view text) { return trim_ascii(text, kAsciiBlanks); }

namespace {

char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii_char(c);
  return out;
}

bool is_blank(std::string_view text) { return trim_unicode_start(text).empty(); }

std::vector<std::string_view> split_lines(std::string_view text, FinalCarriageReturn final_cr) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(start, end - start);
    const bool drop_cr = newline != std::string_view::npos || final_cr == FinalCarriageReturn::Dropped;
    if (drop_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace tarnex_base::text
