#include "tarnex/core/id.h"

#include <algorithm>
#include <array>

namespace tarnex_core::id {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::uint64_t ulid_millis(tarnex_base::time::TimePoint now) {
  return std::min(tarnex_base::time::epoch_millis(now), kMaxUlidMillis);
}

std::string encode_ulid(std::uint64_t millis, std::span<const std::uint8_t, kUlidRandomBytes> random) {
  // 128 bits, big-endian: 6 bytes of time, then the random bytes. Reading them 5 bits at a
  // time from the most significant end gives 26 characters (130 bits, the first 2 are zero).
  std::array<std::uint8_t, 16> bytes{};
  const std::uint64_t time = std::min(millis, kMaxUlidMillis);
  for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(time >> (8 * (5 - i)));
  std::copy(random.begin(), random.end(), bytes.begin() + 6);

  std::string out(kUlidLength, '0');
  for (std::size_t c = 0; c < kUlidLength; ++c) {
    // Character c covers bits [130 - 5(c+1), 130 - 5c) of a 130-bit number whose top 2 bits
    // are zero; bit position b (0 = most significant of the 128) lives in bytes[b / 8].
    unsigned value = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const std::size_t padded = 5 * c + k;  // position within the 130-bit string
      if (padded < 2) continue;
      const std::size_t b = padded - 2;
      const unsigned bit = (bytes[b / 8] >> (7 - b % 8)) & 1u;
      value = (value << 1) | bit;
    }
    out[c] = kAlphabet[value];
  }
  return out;
}

tarnex::Result<std::string, identity::IdentityError> generate_ulid() {
  std::array<std::uint8_t, kUlidRandomBytes> random{};
  TARNEX_TRY(identity::fill_random(random));
  return encode_ulid(ulid_millis(tarnex_base::time::Clock::now()), random);
}

tarnex::Result<std::string, identity::IdentityError> generate_prefixed_ulid(std::string_view prefix) {
  std::string ulid = TARNEX_TRY(generate_ulid());
  std::string out;
  out.reserve(prefix.size() + 1 + ulid.size());
  out.append(prefix);
  out.push_back('-');
  out.append(ulid);
  return out;
}

}  // namespace tarnex_core::id
