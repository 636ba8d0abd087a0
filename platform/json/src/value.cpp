#include "tarnex/json/value.h"

#include <limits>

namespace tarnex_json {

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* members = as_object();
  if (members == nullptr) return nullptr;
  for (const auto& m : *members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::push_back(Value item) {
  if (is_null()) data_ = Array{};
  if (Array* items = as_array()) items->push_back(std::move(item));
  return *this;
}

Value& Value::insert(std::string key, Value item) {
  if (is_null()) data_ = Object{};
  if (Object* members = as_object()) members->emplace_back(std::move(key), std::move(item));
  return *this;
}

Value& Value::set(std::string_view key, Value item) {
  if (Value* existing = find(key)) {
    *existing = std::move(item);
    return *this;
  }
  return insert(std::string(key), std::move(item));
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace tarnex_json
