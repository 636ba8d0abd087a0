// The pull reader over a JSON text, and parse(), which reads a whole text with it.

#include "tarnex/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "fit_integer.h"
#include "plain_word.h"
#include "tarnex/base/text.h"

namespace tarnex_json {

namespace {

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

using detail::fit_integer;
using detail::plain_word;

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal text that std::from_chars found out of range is too large (as opposed
// to too small, which reads as zero): the place of its first significant digit, moved by
// the exponent, lies left of the decimal point.
bool overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long point_shift = 0;  // digits before the point, counted from the first non-zero one
  bool seen_nonzero = false;
  bool after_point = false;
  long long first_nonzero_at = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      after_point = true;
      continue;
    }
    if (!seen_nonzero && text[i] != '0') {
      seen_nonzero = true;
      first_nonzero_at = after_point ? -point_shift : 0;
    }
    if (!after_point && seen_nonzero) ++point_shift;
    if (after_point && !seen_nonzero) ++point_shift;
  }
  if (!seen_nonzero) return false;
  long long magnitude = after_point && first_nonzero_at < 0 ? first_nonzero_at : point_shift;
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

struct TextSource::Number {
  enum class Kind { UInt, Int, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::UInt: return messages::found_integer(u);
      case Kind::Int: return messages::found_integer(i);
      case Kind::Float: return messages::found_float(d);
    }
    return {};
  }
};

// ---------------------------------------------------------------------------------------
// Places and faults

std::pair<std::size_t, std::size_t> TextSource::line_column(std::size_t offset) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* base = text_.data();
  const char* p = base;
  const char* end = base + offset;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(p - base);
  }
  return {line, offset - line_start};
}

Error TextSource::fail_here(std::string message) const {
  auto [line, column] = line_column(std::min(pos_, text_.size()));
  return Error::at(std::move(message), line, column);
}

Error TextSource::fail_peek(std::string message) const {
  auto [line, column] = line_column(std::min(pos_ + 1, text_.size()));
  return Error::at(std::move(message), line, column);
}

Error TextSource::place(Error e) const {
  if (!e.has_position()) {
    auto [line, column] = line_column(std::min(pos_, text_.size()));
    e.place(line, column);
  }
  return e;
}

// A fault raised inside an object or array: like a normal end of the container, a closing
// bracket that follows directly is consumed before the reader's place is taken.
Error TextSource::unwind(Error e, char close) {
  if (e.has_position()) return e;
  skip_blanks();
  if (!at_end()) {
    if (peek() == close) {
      ++pos_;
    } else if (close == ']' && peek() == ',') {
      ++pos_;
      skip_blanks();
    }
  }
  return place(std::move(e));
}

void TextSource::skip_blanks() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

Status TextSource::enter() {
  if (depth_ + 1 > kMaxDepth) return tarnex::Err(fail_peek("recursion limit exceeded"));
  ++depth_;
  return {};
}

Status TextSource::end_map() {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing an object"));
  if (peek() == '}') {
    ++pos_;
    return {};
  }
  if (peek() == ',') return tarnex::Err(fail_peek("trailing comma"));
  return tarnex::Err(fail_peek("trailing characters"));
}

Status TextSource::end_seq() {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a list"));
  if (peek() == ']') {
    ++pos_;
    return {};
  }
  if (peek() == ',') {
    ++pos_;
    skip_blanks();
    if (!at_end() && peek() == ']') return tarnex::Err(fail_peek("trailing comma"));
  }
  return tarnex::Err(fail_peek("trailing characters"));
}

Status TextSource::finish() {
  skip_blanks();
  if (!at_end()) return tarnex::Err(fail_peek("trailing characters"));
  return {};
}

// ---------------------------------------------------------------------------------------
// Tokens

Status TextSource::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return tarnex::Err(fail_here("EOF while parsing a value"));
    const char c = text_[pos_++];
    if (c != expected) return tarnex::Err(fail_here("expected ident"));
  }
  return {};
}

tarnex::Result<std::uint16_t, Error> TextSource::parse_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return tarnex::Err(fail_here("EOF while parsing a string"));
  }
  unsigned value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_ + k]);
    if (h < 0) {
      pos_ += k + 1;
      return tarnex::Err(fail_here("invalid escape"));
    }
    value = value * 16 + static_cast<unsigned>(h);
  }
  pos_ += 4;
  return static_cast<std::uint16_t>(value);
}

// Reads one escape (the backslash is consumed). In a skipped string \u escapes are checked
// for their hex digits only.
Status TextSource::parse_escape(std::string& scratch, StringUse use) {
  if (at_end()) return tarnex::Err(fail_here("EOF while parsing a string"));
  const char c = text_[pos_++];
  switch (c) {
    case '"': scratch += '"'; return {};
    case '\\': scratch += '\\'; return {};
    case '/': scratch += '/'; return {};
    case 'b': scratch += '\b'; return {};
    case 'f': scratch += '\f'; return {};
    case 'n': scratch += '\n'; return {};
    case 'r': scratch += '\r'; return {};
    case 't': scratch += '\t'; return {};
    case 'u': break;
    default: return tarnex::Err(fail_here("invalid escape"));
  }
  std::uint16_t unit = TARNEX_TRY(parse_hex4());
  if (use == StringUse::Skip) return {};
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    return tarnex::Err(fail_here("lone leading surrogate in hex escape"));
  }
  if (unit < 0xD800 || unit > 0xDBFF) {
    tarnex_base::text::append_utf8(scratch, unit);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char expected : std::string_view("\\u")) {
    if (at_end()) return tarnex::Err(fail_here("EOF while parsing a string"));
    if (text_[pos_++] != expected) return tarnex::Err(fail_here("unexpected end of hex escape"));
  }
  const std::uint16_t trail = TARNEX_TRY(parse_hex4());
  if (trail < 0xDC00 || trail > 0xDFFF) {
    return tarnex::Err(fail_here("lone leading surrogate in hex escape"));
  }
  const char32_t code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                        (static_cast<char32_t>(trail) - 0xDC00);
  tarnex_base::text::append_utf8(scratch, code);
  return {};
}

// Reads a string whose opening quotation mark was consumed. `out` points into the text when
// the string holds no escape, else into `scratch`.
Status TextSource::parse_string(std::string& scratch, std::string_view& out, StringUse use) {
  const std::size_t start = pos_;
  std::size_t run = pos_;
  bool copied = false;
  const std::size_t n = text_.size();
  while (true) {
    while (n - pos_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text_.data() + pos_, sizeof word);
      if (!plain_word(word)) break;
      pos_ += 8;
    }
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= n) return tarnex::Err(fail_here("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (copied) {
        scratch.append(text_.data() + run, pos_ - run);
        out = scratch;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      ++pos_;
      return {};
    }
    if (c == '\\') {
      if (!copied) {
        scratch.clear();
        copied = true;
      }
      scratch.append(text_.data() + run, pos_ - run);
      ++pos_;
      TARNEX_TRY(parse_escape(scratch, use));
      run = pos_;
      continue;
    }
    if (c < 0x20) return tarnex::Err(fail_peek(std::string(kControlInString)));
    const std::size_t len = tarnex_base::text::utf8_sequence_length(text_, pos_);
    if (len == 0) return tarnex::Err(fail_peek("invalid unicode code point"));
    pos_ += len;
  }
}

// The optional fraction and exponent after a number's integer digits; true when either is
// there (the number is then a floating-point value).
tarnex::Result<bool, Error> TextSource::scan_fraction_and_exponent() {
  bool present = false;
  if (!at_end() && peek() == '.') {
    ++pos_;
    if (at_end() || !is_digit(peek())) return tarnex::Err(fail_peek("invalid number"));
    while (!at_end() && is_digit(peek())) ++pos_;
    present = true;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end()) return tarnex::Err(fail_here("EOF while parsing a value"));
    if (!is_digit(peek())) {
      ++pos_;
      return tarnex::Err(fail_here("invalid number"));
    }
    while (!at_end() && is_digit(peek())) ++pos_;
    present = true;
  }
  return present;
}

tarnex::Result<TextSource::Number, Error> TextSource::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (at_end()) return tarnex::Err(fail_here("EOF while parsing a value"));
  }
  std::uint64_t magnitude = 0;
  bool is_float = false;
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) return tarnex::Err(fail_peek("invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      if (!is_float) magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  } else {
    ++pos_;
    return tarnex::Err(fail_here("invalid number"));
  }
  if (TARNEX_TRY(scan_fraction_and_exponent())) is_float = true;
  Number number{};
  if (!is_float) {
    if (!negative) {
      number.kind = Number::Kind::UInt;
      number.u = magnitude;
      return number;
    }
    // "-0" and negatives beyond i64 are floating-point values.
    if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(1) << 63) {
      number.kind = Number::Kind::Int;
      number.i = magnitude == static_cast<std::uint64_t>(1) << 63
                     ? std::numeric_limits<std::int64_t>::min()
                     : -static_cast<std::int64_t>(magnitude);
      return number;
    }
    number.kind = Number::Kind::Float;
    number.d = -static_cast<double>(magnitude);
    return number;
  }
  const std::string_view token = text_.substr(start, pos_ - start);
  number.kind = Number::Kind::Float;
  auto res = std::from_chars(token.data(), token.data() + token.size(), number.d,
                             std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(token)) return tarnex::Err(fail_here("number out of range"));
    number.d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
    return tarnex::Err(fail_here("invalid number"));
  }
  if (!std::isfinite(number.d)) return tarnex::Err(fail_here("number out of range"));
  return number;
}

// Checks a number's form without converting it: a skipped value has no range to keep.
Status TextSource::skip_number() {
  if (text_[pos_] == '-') {
    ++pos_;
    if (at_end()) return tarnex::Err(fail_here("EOF while parsing a value"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) return tarnex::Err(fail_peek("invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(peek())) ++pos_;
  } else {
    ++pos_;
    return tarnex::Err(fail_here("invalid number"));
  }
  TARNEX_TRY(scan_fraction_and_exponent());
  return {};
}

// The fault for a value of the wrong kind at the current place. Scalars are read first so
// that the fault can say what was found (and a malformed scalar reports its own fault).
Error TextSource::invalid_type_here(Expected expecting) {
  skip_blanks();
  if (at_end()) return fail_peek("EOF while parsing a value");
  std::string found;
  switch (peek()) {
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return std::move(s).error();
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return std::move(s).error();
      found = messages::found_bool(true);
      break;
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return std::move(s).error();
      found = messages::found_bool(false);
      break;
    case '"': {
      ++pos_;
      std::string_view s;
      if (auto r = parse_string(scratch_, s, StringUse::Read); !r) return std::move(r).error();
      found = messages::found_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (peek() == '-' || is_digit(peek())) {
        auto number = parse_number();
        if (!number) return std::move(number).error();
        found = number->describe();
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here(messages::invalid_type(found, expecting.text()));
}

// ---------------------------------------------------------------------------------------
// Scalars

Status TextSource::read_string(std::string& out) {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a value"));
  if (peek() != '"') return tarnex::Err(invalid_type_here("a string"));
  ++pos_;
  std::string_view s;
  TARNEX_TRY(parse_string(scratch_, s, StringUse::Read));
  out.assign(s.data(), s.size());
  return {};
}

Status TextSource::read_bool(bool& out) {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a value"));
  if (peek() == 't') {
    ++pos_;
    TARNEX_TRY(parse_ident("rue"));
    out = true;
    return {};
  }
  if (peek() == 'f') {
    ++pos_;
    TARNEX_TRY(parse_ident("alse"));
    out = false;
    return {};
  }
  return tarnex::Err(invalid_type_here("a boolean"));
}

tarnex::Result<TextSource::Number, Error> TextSource::read_number(Expected expecting) {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a value"));
  if (peek() != '-' && !is_digit(peek())) return tarnex::Err(invalid_type_here(expecting));
  Number n = TARNEX_TRY(parse_number());
  if (n.kind == Number::Kind::Float) {
    return tarnex::Err(fail_here(messages::invalid_type(n.describe(), expecting.text())));
  }
  return n;
}

#define TARNEX_JSON_READ_INTEGER(method, type, text)                                        \
  Status TextSource::method(type& out) {                                                    \
    const Number n = TARNEX_TRY(read_number(text));                                         \
    const auto u = n.kind == Number::Kind::UInt ? std::optional<std::uint64_t>(n.u) : std::nullopt; \
    const auto i = n.kind == Number::Kind::Int ? std::optional<std::int64_t>(n.i) : std::nullopt;   \
    if (const auto fitted = fit_integer<type>(u, i)) {                                      \
      out = *fitted;                                                                        \
      return {};                                                                            \
    }                                                                                       \
    return tarnex::Err(fail_here(messages::invalid_value(n.describe(), text)));             \
  }

TARNEX_JSON_READ_INTEGER(read_u64, std::uint64_t, "u64")
TARNEX_JSON_READ_INTEGER(read_u32, std::uint32_t, "u32")
TARNEX_JSON_READ_INTEGER(read_u16, std::uint16_t, "u16")
TARNEX_JSON_READ_INTEGER(read_i64, std::int64_t, "i64")
TARNEX_JSON_READ_INTEGER(read_i32, std::int32_t, "i32")

tarnex::Result<bool, Error> TextSource::read_null() {
  skip_blanks();
  if (at_end() || peek() != 'n') return false;
  ++pos_;
  TARNEX_TRY(parse_ident("ull"));
  return true;
}

Status TextSource::read_unit(Expected expecting) {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a value"));
  if (peek() == 'n') {
    ++pos_;
    return parse_ident("ull");
  }
  return tarnex::Err(invalid_type_here(expecting));
}

tarnex::Result<std::size_t, Error> TextSource::match_tag(
    std::string_view word, std::span<const std::string_view> tags) const {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == word) return i;
  }
  return tarnex::Err(fail_here(messages::unknown_variant(word, tags)));
}

tarnex::Result<std::size_t, Error> TextSource::read_variant_identifier(
    std::span<const std::string_view> tags) {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a value"));
  if (peek() != '"') return tarnex::Err(invalid_type_here("variant identifier"));
  ++pos_;
  std::string_view word;
  TARNEX_TRY(parse_string(scratch_, word, StringUse::Read));
  return match_tag(word, tags);
}

tarnex::Result<std::size_t, Error> TextSource::read_enum_tag(
    std::span<const std::string_view> tags) {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a value"));
  if (peek() == '"') return read_variant_identifier(tags);
  if (peek() != '{') return tarnex::Err(fail_peek("expected value"));
  // {"<tag>":null}
  TARNEX_TRY(enter());
  ++pos_;
  const std::size_t index = TARNEX_TRY(read_variant_identifier(tags));
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing an object"));
  if (peek() != ':') return tarnex::Err(fail_peek("expected `:`"));
  ++pos_;
  TARNEX_TRY(read_unit("unit"));
  leave();
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_here("EOF while parsing an object"));
  if (peek() != '}') return tarnex::Err(fail_here("expected value"));
  ++pos_;
  return index;
}

// ---------------------------------------------------------------------------------------
// Whole values

Status TextSource::read_value(Value& out) {
  return read_value_at_depth(&out);
}

Status TextSource::check_value() { return read_value_at_depth(nullptr); }

Status TextSource::MapAccess::buffer_value(std::string_view& out) {
  TARNEX_TRY(colon());
  src_.skip_blanks();
  const std::size_t start = src_.pos_;
  TARNEX_TRY(src_.read_value_at_depth(nullptr));
  out = src_.text_.substr(start, src_.pos_ - start);
  return {};
}

Status TextSource::skip_text(std::string_view& out) {
  skip_blanks();
  const std::size_t start = pos_;
  TARNEX_TRY(skip());
  out = text_.substr(start, pos_ - start);
  return {};
}

Status TextSource::read_value_at_depth(Value* out) {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a value"));
  switch (peek()) {
    case 'n':
      ++pos_;
      TARNEX_TRY(parse_ident("ull"));
      if (out != nullptr) *out = Value();
      return {};
    case 't':
      ++pos_;
      TARNEX_TRY(parse_ident("rue"));
      if (out != nullptr) *out = Value(true);
      return {};
    case 'f':
      ++pos_;
      TARNEX_TRY(parse_ident("alse"));
      if (out != nullptr) *out = Value(false);
      return {};
    case '"': {
      ++pos_;
      std::string_view s;
      TARNEX_TRY(parse_string(scratch_, s, StringUse::Read));
      if (out != nullptr) *out = Value(s);
      return {};
    }
    case '[': {
      TARNEX_TRY(enter());
      ++pos_;
      Value::Array items;
      SeqAccess seq(*this);
      while (true) {
        Value item;
        Value* keep = out != nullptr ? &item : nullptr;
        const bool more =
            TARNEX_TRY(seq.next_element([&](TextSource& s) { return s.read_value_at_depth(keep); }));
        if (!more) break;
        if (out != nullptr) items.push_back(std::move(item));
      }
      leave();
      TARNEX_TRY(end_seq());
      if (out != nullptr) *out = Value(std::move(items));
      return {};
    }
    case '{': {
      TARNEX_TRY(enter());
      ++pos_;
      Value::Object members;
      MapAccess map(*this);
      std::string_view key;
      while (TARNEX_TRY(map.next_key(key))) {
        std::string owned = out != nullptr ? std::string(key) : std::string();
        Value item;
        Value* keep = out != nullptr ? &item : nullptr;
        TARNEX_TRY(map.read_value([&](TextSource& s) { return s.read_value_at_depth(keep); }));
        if (out != nullptr) members.emplace_back(std::move(owned), std::move(item));
      }
      leave();
      TARNEX_TRY(end_map());
      if (out != nullptr) *out = Value(std::move(members));
      return {};
    }
    default:
      break;
  }
  if (peek() != '-' && !is_digit(peek())) return tarnex::Err(fail_peek("expected value"));
  const Number n = TARNEX_TRY(parse_number());
  if (out == nullptr) return {};
  switch (n.kind) {
    case Number::Kind::UInt: *out = Value(n.u); break;
    case Number::Kind::Int: *out = Value(n.i); break;
    case Number::Kind::Float: *out = Value(n.d); break;
  }
  return {};
}

Status TextSource::skip() {
  // Open containers as a stack of their opening brackets; no recursion, no depth limit.
  std::string open;
  while (true) {
    skip_blanks();
    if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a value"));
    const char c = peek();
    bool opened = false;
    switch (c) {
      case 'n': ++pos_; TARNEX_TRY(parse_ident("ull")); break;
      case 't': ++pos_; TARNEX_TRY(parse_ident("rue")); break;
      case 'f': ++pos_; TARNEX_TRY(parse_ident("alse")); break;
      case '"': {
        ++pos_;
        std::string_view ignored;
        TARNEX_TRY(parse_string(scratch_, ignored, StringUse::Skip));
        break;
      }
      case '[':
      case '{':
        ++pos_;
        open += c;
        opened = true;
        break;
      default:
        if (c != '-' && !is_digit(c)) return tarnex::Err(fail_peek("expected value"));
        TARNEX_TRY(skip_number());
    }
    // After a value (or just after an opening bracket): close what ends here.
    bool accept_comma = !opened;
    while (true) {
      if (open.empty()) return {};
      const char frame = open.back();
      skip_blanks();
      if (at_end()) {
        return tarnex::Err(
            fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      const char next = peek();
      if (next == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((frame == '[' && next == ']') || (frame == '{' && next == '}')) {
        ++pos_;
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return tarnex::Err(
            fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      break;
    }
    if (open.back() == '{') {
      skip_blanks();
      if (at_end()) return tarnex::Err(fail_peek("EOF while parsing an object"));
      if (peek() != '"') return tarnex::Err(fail_peek("key must be a string"));
      ++pos_;
      std::string_view ignored;
      TARNEX_TRY(parse_string(scratch_, ignored, StringUse::Skip));
      skip_blanks();
      if (at_end()) return tarnex::Err(fail_peek("EOF while parsing an object"));
      if (peek() != ':') return tarnex::Err(fail_peek("expected `:`"));
      ++pos_;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Object and array access

tarnex::Result<bool, Error> TextSource::MapAccess::next_key(std::string_view& key) {
  src_.skip_blanks();
  if (src_.at_end()) return tarnex::Err(src_.fail_peek("EOF while parsing an object"));
  char c = src_.peek();
  if (c == '}') return false;
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++src_.pos_;
    src_.skip_blanks();
    if (src_.at_end()) return tarnex::Err(src_.fail_peek("EOF while parsing a value"));
    c = src_.peek();
    if (c == '}') return tarnex::Err(src_.fail_peek("trailing comma"));
  } else {
    return tarnex::Err(src_.fail_peek("expected `,` or `}`"));
  }
  if (c != '"') return tarnex::Err(src_.fail_peek("key must be a string"));
  ++src_.pos_;
  TARNEX_TRY(src_.parse_string(key_, key, StringUse::Read));
  return true;
}

Status TextSource::MapAccess::colon() {
  src_.skip_blanks();
  if (src_.at_end()) return tarnex::Err(src_.fail_peek("EOF while parsing an object"));
  if (src_.peek() != ':') return tarnex::Err(src_.fail_peek("expected `:`"));
  ++src_.pos_;
  return {};
}

tarnex::Result<bool, Error> TextSource::SeqAccess::has_next() {
  src_.skip_blanks();
  if (src_.at_end()) return tarnex::Err(src_.fail_peek("EOF while parsing a list"));
  const char c = src_.peek();
  if (c == ']') return false;
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return tarnex::Err(src_.fail_peek("expected `,` or `]`"));
  ++src_.pos_;
  src_.skip_blanks();
  if (src_.at_end()) return tarnex::Err(src_.fail_peek("EOF while parsing a value"));
  if (src_.peek() == ']') return tarnex::Err(src_.fail_peek("trailing comma"));
  return true;
}

tarnex::Result<Value, Error> parse(std::string_view text) {
  TextSource src(text);
  Value out;
  TARNEX_TRY(src.read_value(out));
  TARNEX_TRY(src.finish());
  return out;
}

Status check(std::string_view text) {
  TextSource src(text);
  TARNEX_TRY(src.check_value());
  return src.finish();
}

}  // namespace tarnex_json
