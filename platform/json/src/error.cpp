#include "tarnex/json/error.h"

#include <cmath>
#include <cstdio>

#include "float_format.h"

namespace tarnex_json {

Error Error::at(std::string message, std::size_t line, std::size_t column) {
  Error e(std::move(message));
  e.place(line, column);
  return e;
}

Error Error::unplaced(std::string message) { return Error(std::move(message)); }

void Error::place(std::size_t line, std::size_t column) {
  has_position_ = true;
  line_ = line;
  column_ = column;
}

std::string Error::display() const {
  if (!has_position_) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

namespace messages {

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string text = "invalid type: ";
  text += found;
  text += ", expected ";
  text += expected;
  return text;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string text = "invalid value: ";
  text += found;
  text += ", expected ";
  text += expected;
  return text;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string text = "invalid length " + std::to_string(length) + ", expected ";
  text += expected;
  return text;
}

std::string missing_field(std::string_view name) {
  std::string text = "missing field `";
  text += name;
  text += '`';
  return text;
}

std::string duplicate_field(std::string_view name) {
  std::string text = "duplicate field `";
  text += name;
  text += '`';
  return text;
}

std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) {
    std::string q = "`";
    q += n;
    q += '`';
    return q;
  };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(names[i]);
  }
  return text;
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string text = "unknown variant `";
  text += variant;
  if (expected.empty()) return text + "`, there are no variants";
  text += "`, expected ";
  text += one_of(expected);
  return text;
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string found_integer(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string found_integer(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string text;
  detail::append_float(text, d, detail::FloatLayout::PlainDecimal);
  return text;
}

std::string found_float(double d) { return "floating point `" + float_text(d) + "`"; }

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string found_string(std::string_view s) {
  // Quoted with the quotation mark, the backslash and control characters escaped, so that
  // the found text cannot break the message apart.
  std::string text = "string \"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      case '\0': text += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          text += buf;
        } else {
          text += static_cast<char>(c);
        }
    }
  }
  text += '"';
  return text;
}

}  // namespace messages

}  // namespace tarnex_json
