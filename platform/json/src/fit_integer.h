#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace tarnex_json::detail {

// The integer as T when it fits: a non-negative value up to T's maximum, or a negative one
// down to T's minimum when T is signed. The text reader and the buffered-value reader both use
// it, so that a number reads alike on either road.
template <class T>
std::optional<T> fit_integer(std::optional<std::uint64_t> u, std::optional<std::int64_t> i) {
  if (u.has_value()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
    return std::nullopt;
  }
  if constexpr (std::is_signed_v<T>) {
    if (i.has_value() && *i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      return static_cast<T>(*i);
    }
  }
  return std::nullopt;
}

}  // namespace tarnex_json::detail
