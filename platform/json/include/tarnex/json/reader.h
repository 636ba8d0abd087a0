#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tarnex/base/result.h"
#include "tarnex/json/error.h"
#include "tarnex/json/value.h"

namespace tarnex_json {

using Status = tarnex::Result<void, Error>;

// Objects and arrays may nest this deep, the outermost one counting as the first.
inline constexpr std::size_t kMaxDepth = 127;

// Pull reader over a JSON text. Record readers (record.h) are written against the interface
// that this class shares with ValueSource; the two differ only where reading from the text
// and reading from a buffered value must differ.
//
// Every fault found here carries the place where the reader stood: a fault at an unexpected
// byte names that byte's column, a fault about a value that was read names the column of its
// last byte, and the end of the text names the length of the last line. Faults raised by
// record code come back unplaced and get the reader's place when their object or array
// unwinds (after consuming a directly following closing bracket).
class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  // The reader keeps a view of the text: it must outlive the reader.
  explicit TextSource(std::string&&) = delete;

  Status read_string(std::string& out);
  Status read_bool(bool& out);
  Status read_u64(std::uint64_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u16(std::uint16_t& out);
  Status read_i64(std::int64_t& out);
  Status read_i32(std::int32_t& out);
  // Consumes a null and yields true, or yields false and consumes nothing else than blanks.
  tarnex::Result<bool, Error> read_null();
  // Any value into a generic tree; every object and array counts towards the depth limit.
  Status read_value(Value& out);
  // Reads a value exactly as read_value does, faults and depth limit alike, and keeps nothing.
  Status check_value();
  // Any well-formed value, dropped. Iterative and not counted towards the depth limit, so a
  // deeply nested value under an unknown key costs neither stack nor a depth fault.
  Status skip();
  // As skip(), and gives the text of the value (without the blanks before it).
  Status skip_text(std::string_view& out);
  // The content of a variant without content: null only.
  Status read_unit(Expected expecting);
  // A unit-variant word: a string naming one of `tags`, or an object whose single member is
  // named by a tag and holds null.
  tarnex::Result<std::size_t, Error> read_enum_tag(std::span<const std::string_view> tags);
  // The first element of a tagged record's array form: a tag string only.
  tarnex::Result<std::size_t, Error> read_variant_identifier(
      std::span<const std::string_view> tags);

  // After the document: blanks only, else "trailing characters".
  Status finish();

  class MapAccess;
  class SeqAccess;

  // Reads an object through `on_map(MapAccess&)` or an array through `on_seq(SeqAccess&)`;
  // any other value fails as an invalid type against `expecting`. The visitors return Status.
  template <class OnMap, class OnSeq>
  Status read_container(Expected expecting, OnMap&& on_map, OnSeq&& on_seq);

 private:
  friend class MapAccess;
  friend class SeqAccess;
  struct Number;

  // Errors placed at the current position, shared with the access classes.
  Error fail_here(std::string message) const;
  Error fail_peek(std::string message) const;
  Error place(Error e) const;

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_blanks();
  Status enter();
  void leave() { --depth_; }
  Error unwind(Error e, char close);
  Status end_map();
  Status end_seq();

  Status parse_ident(std::string_view rest);
  // A string that is read is decoded in full; one that is skipped has its form checked
  // (UTF-8, control characters, escape letters and hex digits) but its \u escapes are not
  // decoded, so a lone surrogate passes there.
  enum class StringUse { Read, Skip };
  Status parse_string(std::string& scratch, std::string_view& out, StringUse use);
  Status parse_escape(std::string& scratch, StringUse use);
  tarnex::Result<std::uint16_t, Error> parse_hex4();
  tarnex::Result<bool, Error> scan_fraction_and_exponent();
  tarnex::Result<Number, Error> parse_number();
  Status skip_number();
  // Reads a value as read_value does, faults and depth alike; keeps it only when `out` is given.
  Status read_value_at_depth(Value* out);
  Error invalid_type_here(Expected expecting);
  tarnex::Result<Number, Error> read_number(Expected expecting);
  tarnex::Result<std::size_t, Error> match_tag(std::string_view word,
                                               std::span<const std::string_view> tags) const;
  std::pair<std::size_t, std::size_t> line_column(std::size_t offset) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string scratch_;
};

class TextSource::MapAccess {
 public:
  explicit MapAccess(TextSource& src) : src_(src) {}
  // The next key (unescaped), or false at the closing brace (which is left unread).
  tarnex::Result<bool, Error> next_key(std::string_view& key);
  // Reads the current key's value through `f(TextSource&)`.
  template <class F>
  Status read_value(F&& f) {
    TARNEX_TRY(colon());
    return f(src_);
  }
  Status skip_value() {
    TARNEX_TRY(colon());
    return src_.skip();
  }
  // A value held unread until later (a payload before its tag): it is checked here exactly as
  // read_value would read it, every object and array counting towards the depth limit, but only
  // its text is kept, so that holding it costs no more memory than the message already takes.
  using Buffered = std::string_view;
  Status buffer_value(std::string_view& out);
  // The text of the current key's value, skipped.
  Status value_text(std::string_view& out) {
    TARNEX_TRY(colon());
    return src_.skip_text(out);
  }

 private:
  Status colon();
  TextSource& src_;
  bool first_ = true;
  std::string key_;
};

class TextSource::SeqAccess {
 public:
  explicit SeqAccess(TextSource& src) : src_(src) {}
  // Reads the next element through `f(TextSource&)`; false at the closing bracket.
  template <class F>
  tarnex::Result<bool, Error> next_element(F&& f) {
    bool more = TARNEX_TRY(has_next());
    if (!more) return false;
    TARNEX_TRY(f(src_));
    return true;
  }

 private:
  tarnex::Result<bool, Error> has_next();
  TextSource& src_;
  bool first_ = true;
};

template <class OnMap, class OnSeq>
Status TextSource::read_container(Expected expecting, OnMap&& on_map, OnSeq&& on_seq) {
  skip_blanks();
  if (at_end()) return tarnex::Err(fail_peek("EOF while parsing a value"));
  const char c = peek();
  if (c != '{' && c != '[') return tarnex::Err(invalid_type_here(expecting));
  TARNEX_TRY(enter());
  ++pos_;
  Status result;
  if (c == '{') {
    MapAccess map(*this);
    result = on_map(map);
  } else {
    SeqAccess seq(*this);
    result = on_seq(seq);
  }
  leave();
  TARNEX_TRY_MAP(std::move(result), [&](Error e) { return unwind(std::move(e), c == '{' ? '}' : ']'); });
  return c == '{' ? end_map() : end_seq();
}

// The same interface over a value that was buffered unread (a payload that came before its
// tag). Faults carry no place; the text reader around the buffered value gives them its own.
class ValueSource {
 public:
  explicit ValueSource(const Value& value) : value_(value) {}
  explicit ValueSource(Value&&) = delete;

  Status read_string(std::string& out);
  Status read_bool(bool& out);
  Status read_u64(std::uint64_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u16(std::uint16_t& out);
  Status read_i64(std::int64_t& out);
  Status read_i32(std::int32_t& out);
  tarnex::Result<bool, Error> read_null();
  Status read_value(Value& out);
  Status skip() { return {}; }
  Status read_unit(Expected expecting);
  // A string naming a tag, or an object of one member named by a tag whose value is null or
  // an empty object.
  tarnex::Result<std::size_t, Error> read_enum_tag(std::span<const std::string_view> tags);
  // A tag string, or the variant's index as an integer.
  tarnex::Result<std::size_t, Error> read_variant_identifier(
      std::span<const std::string_view> tags);

  class MapAccess {
   public:
    explicit MapAccess(const Value::Object& members) : members_(members) {}
    tarnex::Result<bool, Error> next_key(std::string_view& key) {
      if (next_ >= members_.size()) return false;
      key = members_[next_].first;
      ++next_;
      return true;
    }
    template <class F>
    Status read_value(F&& f) {
      ValueSource source(members_[next_ - 1].second);
      return f(source);
    }
    Status skip_value() { return {}; }
    using Buffered = Value;
    Status buffer_value(Value& out) {
      out = members_[next_ - 1].second;
      return {};
    }

   private:
    const Value::Object& members_;
    std::size_t next_ = 0;
  };

  class SeqAccess {
   public:
    explicit SeqAccess(const Value::Array& items) : items_(items) {}
    template <class F>
    tarnex::Result<bool, Error> next_element(F&& f) {
      if (next_ >= items_.size()) return false;
      ValueSource source(items_[next_]);
      ++next_;
      TARNEX_TRY(f(source));
      return true;
    }
    std::size_t consumed() const { return next_; }

   private:
    const Value::Array& items_;
    std::size_t next_ = 0;
  };

  template <class OnMap, class OnSeq>
  Status read_container(Expected expecting, OnMap&& on_map, OnSeq&& on_seq) {
    if (const auto* members = value_.as_object()) {
      MapAccess map(*members);
      return on_map(map);
    }
    if (const auto* items = value_.as_array()) {
      SeqAccess seq(*items);
      TARNEX_TRY(on_seq(seq));
      if (seq.consumed() < items->size()) {
        return tarnex::Err(Error::unplaced(messages::invalid_length(
            items->size(), messages::elements_in_sequence(seq.consumed()))));
      }
      return {};
    }
    return tarnex::Err(invalid_type(expecting));
  }

  Error invalid_type(Expected expecting) const;

 private:
  const Value& value_;
};

// The same interface over the text of a value that the text reader checked and set aside
// (TextSource::MapAccess::buffer_value). It reads exactly as ValueSource reads the tree that
// TextSource::read_value makes of the same text, but walks the text instead of building the
// tree: a payload of millions of small values would otherwise cost tens of bytes per byte of
// text. Faults carry no place, as with ValueSource.
class SpanSource {
 public:
  explicit SpanSource(std::string_view text) : text_(text) {}

  Status read_string(std::string& out);
  Status read_bool(bool& out);
  Status read_u64(std::uint64_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u16(std::uint16_t& out);
  Status read_i64(std::int64_t& out);
  Status read_i32(std::int32_t& out);
  tarnex::Result<bool, Error> read_null();
  Status read_value(Value& out);
  Status skip() { return {}; }
  Status read_unit(Expected expecting);
  tarnex::Result<std::size_t, Error> read_enum_tag(std::span<const std::string_view> tags);
  tarnex::Result<std::size_t, Error> read_variant_identifier(
      std::span<const std::string_view> tags);

  class MapAccess {
   public:
    explicit MapAccess(TextSource::MapAccess& inner) : inner_(inner) {}
    tarnex::Result<bool, Error> next_key(std::string_view& key) { return inner_.next_key(key); }
    template <class F>
    Status read_value(F&& f) {
      std::string_view text;
      TARNEX_TRY(inner_.value_text(text));
      SpanSource source(text);
      return f(source);
    }
    Status skip_value() { return inner_.skip_value(); }
    using Buffered = std::string_view;
    Status buffer_value(std::string_view& out) { return inner_.value_text(out); }

   private:
    TextSource::MapAccess& inner_;
  };

  class SeqAccess {
   public:
    explicit SeqAccess(TextSource::SeqAccess& inner) : inner_(inner) {}
    template <class F>
    tarnex::Result<bool, Error> next_element(F&& f) {
      auto read_element = [&](TextSource& s) -> Status {
        std::string_view text;
        TARNEX_TRY(s.skip_text(text));
        SpanSource source(text);
        return f(source);
      };
      const bool more = TARNEX_TRY(inner_.next_element(read_element));
      if (more) ++consumed_;
      return more;
    }
    std::size_t consumed() const { return consumed_; }
    // The elements that nobody read, skipped and counted.
    tarnex::Result<std::size_t, Error> skip_rest() {
      std::size_t rest = 0;
      while (TARNEX_TRY(inner_.next_element([](TextSource& s) { return s.skip(); }))) ++rest;
      return rest;
    }

   private:
    TextSource::SeqAccess& inner_;
    std::size_t consumed_ = 0;
  };

  template <class OnMap, class OnSeq>
  Status read_container(Expected expecting, OnMap&& on_map, OnSeq&& on_seq) {
    if (!is_container()) return tarnex::Err(invalid_type(expecting));
    TextSource src(text_);
    auto read = src.read_container(
        expecting,
        [&](TextSource::MapAccess& inner) -> Status {
          MapAccess map(inner);
          return on_map(map);
        },
        [&](TextSource::SeqAccess& inner) -> Status {
          SeqAccess seq(inner);
          TARNEX_TRY(on_seq(seq));
          const std::size_t rest = TARNEX_TRY(seq.skip_rest());
          if (rest == 0) return {};
          return tarnex::Err(Error::unplaced(messages::invalid_length(
              seq.consumed() + rest, messages::elements_in_sequence(seq.consumed()))));
        });
    return unplace(std::move(read));
  }

 private:
  bool is_container() const { return !text_.empty() && (text_.front() == '{' || text_.front() == '['); }
  // The value with everything below it that ValueSource's word and scalar reads never look at
  // left out: inner containers become empty ones of the same kind (an object keeps one member
  // when it had any), and an object keeps its first member and stands in for the others with
  // one more. Scalars are read in full.
  tarnex::Result<Value, Error> outline() const;
  Error invalid_type(Expected expecting) const;
  static Status unplace(Status status);

  std::string_view text_;
};

// Describes a value for "invalid type" and "invalid value" texts: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);

// Reads a whole text as one generic value (blanks around it allowed, nothing else after it).
tarnex::Result<Value, Error> parse(std::string_view text);

// Whether parse would accept the text, with the same fault, without building the tree: a text
// of many small values would otherwise cost tens of bytes of memory per byte.
Status check(std::string_view text);

}  // namespace tarnex_json
