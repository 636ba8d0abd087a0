// The reader over a value that was buffered unread: the tree answers every read, and faults
// carry no place (the text reader around it gives them its own).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fit_integer.h"
#include "tarnex/json/reader.h"

namespace tarnex_json {

namespace {

using detail::fit_integer;

Error unplaced(std::string message) { return Error::unplaced(std::move(message)); }

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return messages::found_bool(*v.as_bool());
    case Value::Kind::UInt: return messages::found_integer(*v.as_u64());
    case Value::Kind::Int: return messages::found_integer(*v.as_i64());
    case Value::Kind::Float: return messages::found_float(*v.as_double());
    case Value::Kind::String: return messages::found_string(*v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return {};
}

Error ValueSource::invalid_type(Expected expecting) const {
  return unplaced(messages::invalid_type(describe(value_), expecting.text()));
}

Status ValueSource::read_string(std::string& out) {
  const std::string* s = value_.as_string();
  if (s == nullptr) return tarnex::Err(invalid_type("a string"));
  out = *s;
  return {};
}

Status ValueSource::read_bool(bool& out) {
  const auto b = value_.as_bool();
  if (!b) return tarnex::Err(invalid_type("a boolean"));
  out = *b;
  return {};
}

namespace {

template <class T>
Status read_integer(const Value& v, T& out, std::string_view text) {
  if (!v.is_integer()) {
    return tarnex::Err(unplaced(messages::invalid_type(describe(v), text)));
  }
  if (const auto fitted = fit_integer<T>(v.as_u64(), v.as_i64())) {
    out = *fitted;
    return {};
  }
  return tarnex::Err(unplaced(messages::invalid_value(describe(v), text)));
}

}  // namespace

Status ValueSource::read_u64(std::uint64_t& out) { return read_integer(value_, out, "u64"); }
Status ValueSource::read_u32(std::uint32_t& out) { return read_integer(value_, out, "u32"); }
Status ValueSource::read_u16(std::uint16_t& out) { return read_integer(value_, out, "u16"); }
Status ValueSource::read_i64(std::int64_t& out) { return read_integer(value_, out, "i64"); }
Status ValueSource::read_i32(std::int32_t& out) { return read_integer(value_, out, "i32"); }

tarnex::Result<bool, Error> ValueSource::read_null() { return value_.is_null(); }

Status ValueSource::read_value(Value& out) {
  out = value_;
  return {};
}

Status ValueSource::read_unit(Expected expecting) {
  if (value_.is_null()) return {};
  return tarnex::Err(invalid_type(expecting));
}

namespace {

tarnex::Result<std::size_t, Error> match_word(std::string_view word,
                                              std::span<const std::string_view> tags) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == word) return i;
  }
  return tarnex::Err(unplaced(messages::unknown_variant(word, tags)));
}

}  // namespace

tarnex::Result<std::size_t, Error> ValueSource::read_enum_tag(
    std::span<const std::string_view> tags) {
  if (const std::string* s = value_.as_string()) return match_word(*s, tags);
  const Value::Object* members = value_.as_object();
  if (members == nullptr) return tarnex::Err(invalid_type("string or map"));
  if (members->size() != 1) {
    return tarnex::Err(unplaced(messages::invalid_value("map", "map with a single key")));
  }
  const std::size_t index = TARNEX_TRY(match_word(members->front().first, tags));
  const Value& content = members->front().second;
  const Value::Object* inner = content.as_object();
  if (content.is_null() || (inner != nullptr && inner->empty())) return index;
  return tarnex::Err(unplaced(messages::invalid_type(describe(content), "unit")));
}

tarnex::Result<std::size_t, Error> ValueSource::read_variant_identifier(
    std::span<const std::string_view> tags) {
  if (const std::string* s = value_.as_string()) return match_word(*s, tags);
  if (const auto u = value_.as_u64()) {
    if (*u < tags.size()) return static_cast<std::size_t>(*u);
    return tarnex::Err(unplaced(messages::invalid_value(
        describe(value_), "variant index 0 <= i < " + std::to_string(tags.size()))));
  }
  return tarnex::Err(invalid_type("variant identifier"));
}

}  // namespace tarnex_json
