// The reader over the text of a value set aside unread: most reads look no further than an
// outline of the value (its first member at most), so that a large payload is never built as a
// tree; only read_value parses the whole text.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tarnex/json/reader.h"

namespace tarnex_json {

Status SpanSource::unplace(Status status) {
  if (status || !status.error().has_position()) return status;
  return tarnex::Err(Error::unplaced(status.error().message()));
}

tarnex::Result<Value, Error> SpanSource::outline() const {
  if (text_.empty()) return Value();
  if (text_.front() == '[') return Value::array();
  if (text_.front() != '{') {
    auto scalar = parse(text_);
    if (!scalar) return tarnex::Err(Error::unplaced(scalar.error().message()));
    return std::move(scalar).value();
  }
  Value::Object members;
  TextSource src(text_);
  auto walked = src.read_container("map", [&](TextSource::MapAccess& map) -> Status {
    std::string_view key;
    while (TARNEX_TRY(map.next_key(key))) {
      if (members.size() >= 2) {
        TARNEX_TRY(map.skip_value());
        continue;
      }
      if (!members.empty()) {
        members.emplace_back();  // a blank name and a null value
        TARNEX_TRY(map.skip_value());
        continue;
      }
      std::string owned(key);
      std::string_view inner;
      TARNEX_TRY(map.value_text(inner));
      Value stand_in;
      if (!inner.empty() && inner.front() == '{') {
        // Inside, only whether it is empty is ever looked at: it is when the first character
        // after the brace that is not a blank closes it.
        stand_in = Value::object();
        const std::size_t first = inner.find_first_not_of(" \t\n\r", 1);
        if (first != std::string_view::npos && inner[first] != '}') stand_in.insert(std::string(), Value());
      } else {
        stand_in = TARNEX_TRY(SpanSource(inner).outline());
      }
      members.emplace_back(std::move(owned), std::move(stand_in));
    }
    return {};
  }, [](TextSource::SeqAccess&) -> Status { return {}; });
  TARNEX_TRY(unplace(std::move(walked)));
  return Value(std::move(members));
}

Error SpanSource::invalid_type(Expected expecting) const {
  auto shape = outline();
  if (!shape) return std::move(shape).error();
  return ValueSource(*shape).invalid_type(expecting);
}

namespace {

// Runs a read of ValueSource over the outline of the text: for the reads that look no further
// than the value itself (or an object's first member), the outline answers as the whole tree.
template <class F>
auto on_outline(const tarnex::Result<Value, Error>& shape, F&& f) -> decltype(f(std::declval<ValueSource&>())) {
  if (!shape) return tarnex::Err(shape.error());
  ValueSource source(*shape);
  return f(source);
}

}  // namespace

Status SpanSource::read_string(std::string& out) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_string(out); });
}
Status SpanSource::read_bool(bool& out) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_bool(out); });
}
Status SpanSource::read_u64(std::uint64_t& out) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_u64(out); });
}
Status SpanSource::read_u32(std::uint32_t& out) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_u32(out); });
}
Status SpanSource::read_u16(std::uint16_t& out) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_u16(out); });
}
Status SpanSource::read_i64(std::int64_t& out) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_i64(out); });
}
Status SpanSource::read_i32(std::int32_t& out) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_i32(out); });
}
tarnex::Result<bool, Error> SpanSource::read_null() { return !text_.empty() && text_.front() == 'n'; }
Status SpanSource::read_unit(Expected expecting) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_unit(expecting); });
}
tarnex::Result<std::size_t, Error> SpanSource::read_enum_tag(std::span<const std::string_view> tags) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_enum_tag(tags); });
}
tarnex::Result<std::size_t, Error> SpanSource::read_variant_identifier(
    std::span<const std::string_view> tags) {
  return on_outline(outline(), [&](ValueSource& s) { return s.read_variant_identifier(tags); });
}

Status SpanSource::read_value(Value& out) {
  auto whole = parse(text_);
  if (!whole) return tarnex::Err(Error::unplaced(whole.error().message()));
  out = std::move(whole).value();
  return {};
}

}  // namespace tarnex_json
