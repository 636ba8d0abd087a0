#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnex_json {

// A generic JSON document. Objects keep their members in the order given and keep repeated
// keys, so a value read from a text holds exactly what the text said; records decide later
// what a repeated key means. Integers are held as read: non-negative ones as u64, negative
// ones as i64, everything with a fraction, an exponent, "-0" or more than 64 bits as a double.
class Value {
 public:
  enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };

  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }
  static Value array(std::initializer_list<Value> items) { return Value(Array(items)); }
  static Value object(std::initializer_list<Member> members) { return Value(Object(members)); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_integer() const { return kind() == Kind::UInt || kind() == Kind::Int; }
  bool is_number() const { return is_integer() || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed views; each returns nothing when the value is of another kind or out of range.
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number as a double (integers converted, possibly rounding).
  std::optional<double> as_double() const;
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // The first member with this key, or null when there is none or this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Appends to an array (a null value becomes an empty array first).
  Value& push_back(Value item);
  // Appends a member to an object (a null value becomes an empty object first), keeping any
  // earlier member of the same key.
  Value& insert(std::string key, Value item);
  // Replaces the first member of this key, or appends one when there is none.
  Value& set(std::string_view key, Value item);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
      data_;
};

}  // namespace tarnex_json
