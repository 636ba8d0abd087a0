#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/core/identity.h"

// ULIDs and prefixed identifiers ("{prefix}-{ulid}"). Identifiers are not monotonic: every one
// draws fresh randomness, and two made in one millisecond are ordered by chance.
namespace tarnex_core::id {

inline constexpr std::size_t kUlidLength = 26;
inline constexpr std::size_t kUlidRandomBytes = 10;
inline constexpr std::uint64_t kMaxUlidMillis = (std::uint64_t{1} << 48) - 1;

// Milliseconds since the epoch as a ULID carries them: 0 before the epoch, at most 2^48 - 1.
std::uint64_t ulid_millis(tarnex_base::time::TimePoint now);

// The 26-character text of a 48-bit time (larger values are clamped) and 80 random bits.
std::string encode_ulid(std::uint64_t millis, std::span<const std::uint8_t, kUlidRandomBytes> random);

tarnex::Result<std::string, identity::IdentityError> generate_ulid();
tarnex::Result<std::string, identity::IdentityError> generate_prefixed_ulid(std::string_view prefix);

}  // namespace tarnex_core::id
