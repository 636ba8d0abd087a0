#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnex/json/value.h"

namespace tarnex_json {

enum class KeyOrder { AsGiven, SortedByBytes };

// Appends the JSON string literal for `text` to `out`: quotation mark and backslash escaped,
// 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r, every other byte below 0x20 as \u00xx (lower-case
// hex), everything else (DEL, "/", non-ASCII) as its own bytes. Text that is not valid UTF-8
// has each malformed sequence replaced by U+FFFD, so the output is always valid JSON and
// writing never fails.
void append_string(std::string& out, std::string_view text);

// The number of bytes append_string appends for `text`, counted without writing them.
std::size_t string_size(std::string_view text);

// Compact writer: no blank anywhere. Record writers append through it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  // Non-finite numbers have no JSON form and are written as null.
  void f64(double d);
  void string(std::string_view s) { append_string(out_, s); }
  void begin_object() { out_ += '{'; }
  void end_object() { out_ += '}'; }
  void begin_array() { out_ += '['; }
  void end_array() { out_ += ']'; }
  void comma() { out_ += ','; }
  // `"key":`
  void key(std::string_view k) {
    append_string(out_, k);
    out_ += ':';
  }
  void value(const Value& v, KeyOrder order = KeyOrder::AsGiven);

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

std::string write_compact(const Value& v, KeyOrder order = KeyOrder::AsGiven);

// Two-space indentation, "key": value with one blank after the colon, an empty array or
// object as [] or {}, no final line feed. Generic documents (facts, metrics, job bodies) are
// written with their keys sorted by bytes at every level.
std::string write_pretty(const Value& v, KeyOrder order = KeyOrder::SortedByBytes);

}  // namespace tarnex_json
