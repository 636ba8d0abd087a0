#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnex_json {

// A reading or writing fault. Faults found in a text carry the place where the reader stood
// (line counted from 1, column in bytes from the start of that line); faults raised while
// reading a record from an already parsed value carry none until the text reader around
// them attaches its own place.
class Error {
 public:
  static Error at(std::string message, std::size_t line, std::size_t column);
  static Error unplaced(std::string message);

  const std::string& message() const { return message_; }
  bool has_position() const { return has_position_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // "{message} at line {line} column {column}", or the bare message without a position.
  std::string display() const;

  // Used by the text reader to give an unplaced fault its place.
  void place(std::size_t line, std::size_t column);

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(std::string message) : message_(std::move(message)) {}

  std::string message_;
  bool has_position_ = false;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// What a reader wanted, in the words of its faults ("u16", "struct WireMessage", ...). Held
// as parts so that nothing is built unless a fault is reported.
class Expected {
 public:
  constexpr Expected(const char* text) : parts_{std::string_view(text), {}, {}, {}} {}
  constexpr Expected(std::string_view text) : parts_{text, {}, {}, {}} {}
  constexpr Expected(std::string_view a, std::string_view b, std::string_view c = {},
                     std::string_view d = {})
      : parts_{a, b, c, d} {}

  std::string text() const {
    std::string joined;
    for (std::string_view part : parts_) joined += part;
    return joined;
  }

 private:
  std::array<std::string_view, 4> parts_;
};

// The texts with which readers describe what they found and what they wanted. Record code
// builds its faults from these so that every record speaks the same language.
namespace messages {

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "1 element in sequence", "{n} elements in sequence".
std::string elements_in_sequence(std::size_t n);

// Descriptions of a found value.
std::string found_integer(std::uint64_t n);
std::string found_integer(std::int64_t n);
std::string found_float(double d);
std::string found_string(std::string_view s);
std::string found_bool(bool b);

// Shortest text that reads back as the same double, with ".0" added when it is all digits
// (1.0 -> "1.0", -0.0 -> "-0.0"); written without an exponent.
std::string float_text(double d);

}  // namespace messages

}  // namespace tarnex_json
