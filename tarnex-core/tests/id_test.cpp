#include "tarnex/core/id.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

namespace tarnex_core::id {
namespace {

using Random = std::array<std::uint8_t, kUlidRandomBytes>;

TEST(Ulid, EncodesFixedInputs) {
  struct Case {
    std::uint64_t millis;
    Random random;
    const char* expected;
  };
  const Case cases[] = {
      {0, {}, "00000000000000000000000000"},
      {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "00000000010000000000000001"},
      // The top random bit lands in the 11th character: the classic place for a shift error
      // between the time and the random part.
      {0, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0000000000G000000000000000"},
      {1469918176385, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23}, "01ARYZ6S4104HMASW9NF6YY093"},
      {kMaxUlidMillis, {}, "7ZZZZZZZZZ0000000000000000"},
      {kMaxUlidMillis, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // Times beyond 48 bits are clamped, never wrapped.
      {~std::uint64_t{0}, {}, "7ZZZZZZZZZ0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(encode_ulid(c.millis, c.random), c.expected);
  }
}

TEST(Ulid, ClockIsTruncatedAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  using tarnex_base::time::TimePoint;
  EXPECT_EQ(ulid_millis(TimePoint(seconds(1) + nanoseconds(999'999))), 1000u);
  EXPECT_EQ(ulid_millis(TimePoint(seconds(-86400))), 0u);
  EXPECT_EQ(ulid_millis(TimePoint(nanoseconds(-1))), 0u);
  EXPECT_EQ(encode_ulid(ulid_millis(TimePoint(seconds(-5))), Random{}).substr(0, 10), "0000000000");
}

TEST(Ulid, GeneratedIdentifiersAreWellFormedAndDistinct) {
  const std::string a = generate_ulid().value();
  const std::string b = generate_ulid().value();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), kUlidLength);
    EXPECT_LE(id[0], '7');
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
  }
  const std::string msg = generate_prefixed_ulid("msg").value();
  EXPECT_EQ(msg.substr(0, 4), "msg-");
  EXPECT_EQ(msg.size(), 4 + kUlidLength);
  const std::string bare = generate_prefixed_ulid("").value();
  EXPECT_EQ(bare[0], '-');
  EXPECT_EQ(bare.size(), 1 + kUlidLength);
}

}  // namespace
}  // namespace tarnex_core::id
