#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnex_base {

// One table per enumeration, read both ways, so the written and the parsed words
// can never drift apart.
template <class E, std::size_t N>
struct WordTable {
  std::array<std::pair<E, std::string_view>, N> entries;

  constexpr std::string_view word(E value) const {
    for (const auto& entry : entries) {
      if (entry.first == value) return entry.second;
    }
    return {};
  }

  constexpr std::optional<E> parse(std::string_view text) const {
    for (const auto& entry : entries) {
      if (entry.second == text) return entry.first;
    }
    return std::nullopt;
  }

  // True when the entries list the values 0..N-1 in declaration order.
  constexpr bool in_declaration_order() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (static_cast<std::size_t>(entries[i].first) != i) return false;
    }
    return true;
  }
};

}  // namespace tarnex_base
