#pragma once

#include <cstdint>

namespace tarnex_json::detail {

// Whether none of the eight bytes in `w` ends or escapes a string or needs a closer look:
// no quotation mark, no backslash, no control character, no byte above 0x7F. Lets the reader
// and the writer pass over plain string content eight bytes at a time.
inline bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

}  // namespace tarnex_json::detail
