#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnex_runner {

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with one U+FFFD
// (a truncated four-byte character at the end becomes one replacement character, a stray
// continuation byte becomes one per byte).
std::string decode_utf8_lossy(std::string_view bytes);

// Number of bytes at the end of `bytes` that start a well-formed UTF-8 character but stop
// before it is complete (0 to 3). Output readers hold these back until the next read.
std::size_t incomplete_utf8_suffix_length(std::string_view bytes);

}  // namespace tarnex_runner
