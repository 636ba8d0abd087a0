#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarnex/json/error.h"
#include "tarnex/json/reader.h"
#include "tarnex/json/value.h"
#include "tarnex/json/writer.h"

// Records, tagged unions and word enumerations are described once, by a traits
// specialisation, and the same description drives reading (object and array forms, the
// first missing field, duplicates, defaults) and writing (declaration order, compact).
//
//   template <> struct tarnex_json::RecordTraits<Label> {
//     static constexpr std::string_view name = "Label";   // "struct Label", "... with 2 elements"
//     static constexpr auto fields = std::make_tuple(field("key", &Label::key),
//                                                    field("value", &Label::value));
//   };
//
// Field kinds: field() is required in both forms; optional_field() (a std::optional member)
// may be absent or null in the object form but takes its place in the array form;
// default_field() takes its default when absent from the object or when the array ends
// before it. A field may carry one alias (`.alias("labels")`) that fills the same member.
namespace tarnex_json {

template <class T>
struct RecordTraits;  // name, fields

// Tagged unions written as {"<tag_key>":"<tag>","<content_key>":<content>}.
//   name, tag_key, content_key, tags (declaration order), variant_names, forms,
//   static Variant& variant(T&), static const Variant& variant(const T&)
template <class T>
struct AdjacentEnumTraits;

// Enumerations written as one of their words: name, words, values.
template <class T>
struct WordEnumTraits;

// How the content of one alternative of a tagged union is read and written.
enum class VariantForm {
  Unit,          // no content: absent or null
  StructObject,  // a record read in object form only ("struct variant E::V")
  Newtype,       // any value of the alternative's own type
};

enum class FieldPresence { Required, Optional, Defaulted };

struct ValueInit {};

template <class Owner, class Member, class Default = ValueInit>
struct Field {
  std::string_view name;
  Member Owner::*member;
  FieldPresence presence;
  Default default_value;
  std::string_view alias_name = {};

  constexpr Field alias(std::string_view other) const {
    Field copy = *this;
    copy.alias_name = other;
    return copy;
  }
  constexpr bool matches(std::string_view key) const {
    return key == name || (!alias_name.empty() && key == alias_name);
  }
  void apply_default(Owner& out) const {
    if constexpr (std::is_same_v<Default, ValueInit>) {
      out.*member = Member{};
    } else {
      out.*member = Member(default_value);
    }
  }
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member) {
  return {name, member, FieldPresence::Required, {}};
}

template <class Owner, class Member>
constexpr Field<Owner, Member> optional_field(std::string_view name, Member Owner::*member) {
  return {name, member, FieldPresence::Optional, {}};
}

template <class Owner, class Member>
constexpr Field<Owner, Member> default_field(std::string_view name, Member Owner::*member) {
  return {name, member, FieldPresence::Defaulted, {}};
}

template <class Owner, class Member, class Default>
constexpr Field<Owner, Member, Default> default_field(std::string_view name,
                                                      Member Owner::*member, Default value) {
  return {name, member, FieldPresence::Defaulted, value};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept HasRecordTraits = requires { RecordTraits<T>::fields; };
template <class T>
concept HasAdjacentEnumTraits = requires { AdjacentEnumTraits<T>::tag_key; };
template <class T>
concept HasWordEnumTraits = requires { WordEnumTraits<T>::words; };

template <class T>
inline constexpr bool kAlwaysFalse = false;

inline std::string struct_length_text(std::string_view name, std::size_t fields) {
  std::string text = "struct " + std::string(name) + " with " + std::to_string(fields);
  text += fields == 1 ? " element" : " elements";
  return text;
}

inline Error unplaced(std::string message) { return Error::unplaced(std::move(message)); }

template <class F, class Tuple, std::size_t... I>
bool for_each_until(const Tuple& t, F&& f, std::index_sequence<I...>) {
  return (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}) || ...);
}

// Calls f(field, index) for each field until one returns true; returns whether one did.
template <class Tuple, class F>
bool for_each_field(const Tuple& t, F&& f) {
  return for_each_until(t, std::forward<F>(f),
                        std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace detail

template <class Source, class T>
Status read_into(Source& src, T& out);
template <class T>
void write_into(Writer& w, const T& v);

enum class RecordForms { ObjectAndArray, ObjectOnly };

// Reads a record. `expecting` names it in type faults ("struct X", or "struct variant E::V"
// for a payload that only takes the object form).
template <class T, class Source>
Status read_record(Source& src, T& out, RecordForms forms, Expected expecting) {
  using Traits = RecordTraits<T>;
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Traits::fields)>>;
  static_assert(kCount <= 64);
  const auto& fields = Traits::fields;

  auto on_map = [&](auto& map) -> Status {
    std::bitset<kCount> seen;
    std::string_view key;
    while (TARNEX_TRY(map.next_key(key))) {
      Status status;
      bool known = detail::for_each_field(fields, [&](const auto& f, auto index) {
        if (!f.matches(key)) return false;
        if (seen[index]) {
          status = tarnex::Err(detail::unplaced(messages::duplicate_field(f.name)));
          return true;
        }
        seen[index] = true;
        status = map.read_value([&](auto& s) { return read_into(s, out.*(f.member)); });
        return true;
      });
      if (!known) status = map.skip_value();
      if (!status) return status;
    }
    Status missing;
    detail::for_each_field(fields, [&](const auto& f, auto index) {
      if (seen[index]) return false;
      if (f.presence == FieldPresence::Required) {
        missing = tarnex::Err(detail::unplaced(messages::missing_field(f.name)));
        return true;
      }
      if (f.presence == FieldPresence::Defaulted) f.apply_default(out);
      if (f.presence == FieldPresence::Optional) out.*(f.member) = {};
      return false;
    });
    return missing;
  };

  auto on_seq = [&](auto& seq) -> Status {
    if (forms == RecordForms::ObjectOnly) {
      return tarnex::Err(detail::unplaced(messages::invalid_type("sequence", expecting.text())));
    }
    Status status;
    std::size_t read = 0;
    bool ended = false;
    detail::for_each_field(fields, [&](const auto& f, auto) {
      if (!ended) {
        auto more = seq.next_element([&](auto& s) { return read_into(s, out.*(f.member)); });
        if (!more) {
          status = tarnex::Err(std::move(more).error());
          return true;
        }
        ended = !*more;
        if (!ended) {
          ++read;
          return false;
        }
      }
      if (f.presence == FieldPresence::Defaulted) {
        f.apply_default(out);
        return false;
      }
      status = tarnex::Err(detail::unplaced(
          messages::invalid_length(read, detail::struct_length_text(Traits::name, kCount))));
      return true;
    });
    return status;
  };

  return src.read_container(expecting, on_map, on_seq);
}

template <class T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  bool first = true;
  detail::for_each_field(RecordTraits<T>::fields, [&](const auto& f, auto) {
    if (!first) w.comma();
    first = false;
    w.key(f.name);
    write_into(w, v.*(f.member));
    return false;
  });
  w.end_object();
}

namespace detail {

template <class E, std::size_t I, class Source>
Status read_alternative(Source& src, E& out) {
  using Traits = AdjacentEnumTraits<E>;
  auto& var = Traits::variant(out);
  auto& alt = var.template emplace<I>();
  using Alt = std::remove_cvref_t<decltype(alt)>;
  constexpr VariantForm form = Traits::forms[I];
  if constexpr (form == VariantForm::Unit) {
    return src.read_unit(Expected("unit variant ", Traits::name, "::", Traits::variant_names[I]));
  } else if constexpr (form == VariantForm::StructObject) {
    return read_record<Alt>(
        src, alt, RecordForms::ObjectOnly,
        Expected("struct variant ", Traits::name, "::", Traits::variant_names[I]));
  } else {
    return read_into(src, alt);
  }
}

template <class E, class Source, std::size_t... I>
Status read_content(Source& src, E& out, std::size_t index, std::index_sequence<I...>) {
  Status status;
  static_cast<void>(((index == I ? (status = read_alternative<E, I>(src, out), true) : false) || ...));
  return status;
}

// The reader over a buffered payload: its text when it was read from text, the tree otherwise.
inline SpanSource buffered_source(std::string_view text) { return SpanSource(text); }
inline ValueSource buffered_source(const Value& value) { return ValueSource(value); }

template <class E, std::size_t... I>
void set_unit(E& out, std::size_t index, std::index_sequence<I...>) {
  using Traits = AdjacentEnumTraits<E>;
  static_cast<void>(((index == I ? (Traits::variant(out).template emplace<I>(), true) : false) || ...));
}

}  // namespace detail

template <class E, class Source>
Status read_adjacent_enum(Source& src, E& out) {
  using Traits = AdjacentEnumTraits<E>;
  constexpr std::size_t kCount = Traits::tags.size();
  using Indices = std::make_index_sequence<kCount>;
  const Expected expecting("adjacently tagged enum ", Traits::name);
  const std::span<const std::string_view> tags(Traits::tags);

  auto on_map = [&](auto& map) -> Status {
    enum class Key { Tag, Content, End };
    std::string_view key;
    auto next_relevant = [&]() -> tarnex::Result<Key, Error> {
      while (TARNEX_TRY(map.next_key(key))) {
        if (key == Traits::tag_key) return Key::Tag;
        if (key == Traits::content_key) return Key::Content;
        TARNEX_TRY(map.skip_value());
      }
      return Key::End;
    };
    auto duplicate = [](std::string_view name) -> Status {
      return tarnex::Err(detail::unplaced(messages::duplicate_field(name)));
    };
    auto missing = [](std::string_view name) -> Status {
      return tarnex::Err(detail::unplaced(messages::missing_field(name)));
    };
    auto read_tag = [&](std::size_t& index) -> Status {
      return map.read_value([&](auto& s) -> Status {
        index = TARNEX_TRY(s.read_enum_tag(tags));
        return {};
      });
    };

    const Key first = TARNEX_TRY(next_relevant());
    if (first == Key::End) return missing(Traits::tag_key);
    std::size_t index = 0;
    if (first == Key::Tag) {
      TARNEX_TRY(read_tag(index));
      const Key second = TARNEX_TRY(next_relevant());
      if (second == Key::Tag) return duplicate(Traits::tag_key);
      if (second == Key::End) {
        if (Traits::forms[index] != VariantForm::Unit) return missing(Traits::content_key);
        detail::set_unit(out, index, Indices{});
        return {};
      }
      TARNEX_TRY(map.read_value(
          [&](auto& s) { return detail::read_content(s, out, index, Indices{}); }));
    } else {
      // The content came first: hold it unread until the tag says what it is.
      typename std::remove_cvref_t<decltype(map)>::Buffered buffered{};
      TARNEX_TRY(map.buffer_value(buffered));
      const Key second = TARNEX_TRY(next_relevant());
      if (second == Key::Content) return duplicate(Traits::content_key);
      if (second == Key::End) return missing(Traits::tag_key);
      TARNEX_TRY(read_tag(index));
      auto source = detail::buffered_source(buffered);
      TARNEX_TRY(detail::read_content(source, out, index, Indices{}));
    }
    // After the content only other keys may follow.
    const Key rest = TARNEX_TRY(next_relevant());
    if (rest == Key::End) return {};
    return duplicate(rest == Key::Tag ? Traits::tag_key : Traits::content_key);
  };

  auto on_seq = [&](auto& seq) -> Status {
    std::size_t index = 0;
    auto read_identifier = [&](auto& s) -> Status {
      index = TARNEX_TRY(s.read_variant_identifier(tags));
      return {};
    };
    const bool has_tag = TARNEX_TRY(seq.next_element(read_identifier));
    if (!has_tag) return tarnex::Err(detail::unplaced(messages::invalid_length(0, expecting.text())));
    const bool has_content = TARNEX_TRY(seq.next_element(
        [&](auto& s) { return detail::read_content(s, out, index, Indices{}); }));
    if (!has_content) {
      return tarnex::Err(detail::unplaced(messages::invalid_length(1, expecting.text())));
    }
    return {};
  };

  return src.read_container(expecting, on_map, on_seq);
}

namespace detail {

template <class E, std::size_t I>
void write_content(Writer& w, const E& v) {
  using Traits = AdjacentEnumTraits<E>;
  if constexpr (Traits::forms[I] != VariantForm::Unit) {
    const auto& alt = std::get<I>(Traits::variant(v));
    using Alt = std::remove_cvref_t<decltype(alt)>;
    w.comma();
    w.key(Traits::content_key);
    if constexpr (HasRecordTraits<Alt>) {
      write_record(w, alt);
    } else {
      write_into(w, alt);
    }
  }
}

template <class E, std::size_t... I>
void write_content(Writer& w, const E& v, std::size_t index, std::index_sequence<I...>) {
  static_cast<void>(((index == I ? (write_content<E, I>(w, v), true) : false) || ...));
}

}  // namespace detail

template <class E>
void write_adjacent_enum(Writer& w, const E& v) {
  using Traits = AdjacentEnumTraits<E>;
  const std::size_t index = Traits::variant(v).index();
  w.begin_object();
  w.key(Traits::tag_key);
  w.string(Traits::tags[index]);
  detail::write_content(w, v, index, std::make_index_sequence<Traits::tags.size()>{});
  w.end_object();
}

template <class Source, class T>
Status read_into(Source& src, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return src.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return src.read_bool(out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return src.read_u64(out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return src.read_u32(out);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return src.read_u16(out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return src.read_i64(out);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return src.read_i32(out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return src.read_value(out);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (TARNEX_TRY(src.read_null())) {
      out.reset();
      return {};
    }
    out.emplace();
    return read_into(src, *out);
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    return src.read_container(
        "a sequence",
        [](auto&) -> Status {
          return tarnex::Err(detail::unplaced(messages::invalid_type("map", "a sequence")));
        },
        [&](auto& seq) -> Status {
          while (true) {
            typename T::value_type item{};
            const bool more =
                TARNEX_TRY(seq.next_element([&](auto& s) { return read_into(s, item); }));
            if (!more) return {};
            out.push_back(std::move(item));
          }
        });
  } else if constexpr (detail::HasRecordTraits<T>) {
    return read_record(src, out, RecordForms::ObjectAndArray,
                       Expected("struct ", RecordTraits<T>::name));
  } else if constexpr (detail::HasAdjacentEnumTraits<T>) {
    return read_adjacent_enum(src, out);
  } else if constexpr (detail::HasWordEnumTraits<T>) {
    const std::size_t index =
        TARNEX_TRY(src.read_enum_tag(std::span<const std::string_view>(WordEnumTraits<T>::words)));
    out = WordEnumTraits<T>::values[index];
    return {};
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no JSON form for this type");
  }
}

template <class T>
void write_into(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.u64(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.i64(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      write_into(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.begin_array();
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.comma();
      first = false;
      write_into(w, item);
    }
    w.end_array();
  } else if constexpr (detail::HasRecordTraits<T>) {
    write_record(w, v);
  } else if constexpr (detail::HasAdjacentEnumTraits<T>) {
    write_adjacent_enum(w, v);
  } else if constexpr (detail::HasWordEnumTraits<T>) {
    const auto& values = WordEnumTraits<T>::values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] == v) {
        w.string(WordEnumTraits<T>::words[i]);
        return;
      }
    }
    w.null();
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no JSON form for this type");
  }
}

// Reads one whole document as T: blanks around it, nothing else after it.
template <class T>
tarnex::Result<T, Error> from_text(std::string_view text) {
  TextSource src(text);
  T out{};
  TARNEX_TRY(read_into(src, out));
  TARNEX_TRY(src.finish());
  return out;
}

// Reads T from a generic value (faults carry no position).
template <class T>
tarnex::Result<T, Error> from_value(const Value& value) {
  ValueSource src(value);
  T out{};
  TARNEX_TRY(read_into(src, out));
  return out;
}

// Compact text of T, members in declaration order.
template <class T>
std::string to_text(const T& v) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  write_into(w, v);
  return out;
}

}  // namespace tarnex_json
