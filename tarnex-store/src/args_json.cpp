#include "args_json.h"

#include <cstdint>
#include <optional>

#include "tarnex/base/text.h"

namespace tarnex_store::detail {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  tarnex::Result<std::vector<std::string>, std::string> read() {
    std::vector<std::string> items;
    skip_space();
    if (at_end() || peek() != '[') return fail("expected a JSON array");
    advance();
    skip_space();
    if (!at_end() && peek() == ']') {
      advance();
    } else {
      while (true) {
        skip_space();
        if (at_end() || peek() != '"') return fail("expected a JSON string");
        items.push_back(TARNEX_TRY(read_string()));
        skip_space();
        if (at_end()) return fail("unterminated array");
        if (peek() == ']') {
          advance();
          break;
        }
        if (peek() != ',') return fail("expected ',' or ']'");
        advance();
      }
    }
    skip_space();
    if (!at_end()) return fail("trailing characters");
    return items;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void advance() {
    if (peek() == '\n') {
      ++line_;
      column_ = 1;
      ++pos_;
      return;
    }
    const std::size_t len = tarnex_base::text::utf8_sequence_length(text_, pos_);
    pos_ += len == 0 ? 1 : len;
    ++column_;
  }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      advance();
    }
  }

  tl::unexpected<std::string> fail(std::string_view what) const {
    return tl::make_unexpected(std::string(what) + " at line " + std::to_string(line_) + " column " +
                       std::to_string(column_));
  }

  std::optional<std::uint32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
      advance();
    }
    return v;
  }

  tarnex::Result<char32_t, std::string> read_unicode_escape() {
    const auto first = hex4();
    if (!first) return fail("invalid unicode escape");
    if (*first >= 0xDC00 && *first <= 0xDFFF) return fail("lone surrogate in unicode escape");
    if (*first < 0xD800 || *first > 0xDBFF) return static_cast<char32_t>(*first);
    if (text_.substr(pos_, 2) != "\\u") return fail("lone surrogate in unicode escape");
    advance();
    advance();
    const auto second = hex4();
    if (!second || *second < 0xDC00 || *second > 0xDFFF) {
      return fail("lone surrogate in unicode escape");
    }
    return static_cast<char32_t>(0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00));
  }

  tarnex::Result<std::string, std::string> read_string() {
    advance();  // the opening quote
    std::string out;
    while (true) {
      if (at_end()) return fail("unterminated string");
      const char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        const std::size_t len = tarnex_base::text::utf8_sequence_length(text_, pos_);
        if (len == 0) return fail("invalid UTF-8 in string");
        out.append(text_.substr(pos_, len));
        advance();
        continue;
      }
      advance();
      if (at_end()) return fail("unterminated string");
      const char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': tarnex_base::text::append_utf8(out, TARNEX_TRY(read_unicode_escape())); break;
        default: return fail("invalid escape in string");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

}  // namespace

tarnex::Result<std::vector<std::string>, std::string> read_string_array(std::string_view text) {
  return Reader(text).read();
}

std::string write_string_array(const std::vector<std::string>& items) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    out += '"';
    for (const char c : items[i]) {
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace tarnex_store::detail
