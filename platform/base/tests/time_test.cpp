#include "tarnex/base/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace tarnex_base::time {
namespace {

using std::chrono::milliseconds;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

TEST(Time, EpochConversions) {
  EXPECT_EQ(epoch_millis(from_epoch_millis(1234567)), 1234567u);
  EXPECT_EQ(epoch_millis(TimePoint(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(epoch_seconds(from_epoch_millis(1999)), 1);
  EXPECT_EQ(epoch_seconds(TimePoint(milliseconds(-1))), -1);
  EXPECT_EQ(epoch_seconds(from_epoch_seconds(1700000000)), 1700000000);
  EXPECT_EQ(duration_millis(milliseconds(30000)), 30000u);
  EXPECT_EQ(duration_millis(milliseconds(-1)), 0u);
}

TEST(Time, ConversionsFromOutsideSaturate) {
  EXPECT_EQ(seconds_to_ms_saturating(30).count(), 30000);
  EXPECT_EQ(seconds_to_ms_saturating(kU64Max).count(), kI64Max);
  EXPECT_EQ(seconds_to_ms_saturating(static_cast<std::uint64_t>(kI64Max) / 1000 + 1).count(), kI64Max);
  EXPECT_EQ(millis_saturating(kU64Max).count(), kI64Max);
  EXPECT_EQ(from_epoch_millis(kU64Max), TimePoint::max());
  EXPECT_EQ(from_epoch_seconds(std::numeric_limits<std::int64_t>::min()), TimePoint::min());
}

TEST(Time, AdditionSaturates) {
  const TimePoint now = from_epoch_millis(1700000000000);
  EXPECT_EQ(epoch_millis(add_saturating(now, milliseconds(5))), 1700000000005u);
  EXPECT_EQ(add_saturating(now, milliseconds(kI64Max)), TimePoint::max());
  EXPECT_EQ(add_saturating(TimePoint(std::chrono::seconds(-1)), milliseconds(std::numeric_limits<std::int64_t>::min())),
            TimePoint::min());
  EXPECT_EQ(add_saturating_u64(kU64Max, 1), kU64Max);
  EXPECT_EQ(mul_saturating_u64(kU64Max / 2, 3), kU64Max);
  EXPECT_EQ(mul_saturating_i64(-kI64Max, 2), std::numeric_limits<std::int64_t>::min());
}

// The last representable second and the first one past it, from two starting points.
TEST(Time, CheckedAdditionAndConversionRefuseWhatCannotBeRepresented) {
  const std::int64_t last_second = epoch_seconds(TimePoint::max());
  ASSERT_EQ(last_second, 9223372036);
  struct Case {
    const char* name;
    TimePoint from;
    std::uint64_t seconds;
    std::optional<std::int64_t> expected_epoch_seconds;
  } cases[] = {
      {"zero", from_epoch_seconds(1700000000), 0, 1700000000},
      {"last second", from_epoch_seconds(1700000000), 7523372036, last_second},
      {"one past", from_epoch_seconds(1700000000), 7523372037, std::nullopt},
      {"from the epoch, last", TimePoint(), 9223372036, last_second},
      {"from the epoch, one past", TimePoint(), 9223372037, std::nullopt},
      {"above INT64_MAX", TimePoint(), static_cast<std::uint64_t>(kI64Max) + 1, std::nullopt},
      {"largest", TimePoint(), kU64Max, std::nullopt},
      {"before the epoch", TimePoint(std::chrono::seconds(-10)), 4, -6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sum = add_seconds_checked(c.from, c.seconds);
    ASSERT_EQ(sum.has_value(), c.expected_epoch_seconds.has_value());
    if (sum) {
      EXPECT_EQ(epoch_seconds(*sum), *c.expected_epoch_seconds);
    }
  }

  EXPECT_EQ(seconds_to_ms_checked(30), milliseconds(30000));
  EXPECT_EQ(seconds_to_ms_checked(static_cast<std::uint64_t>(kI64Max) / 1000), milliseconds(kI64Max / 1000 * 1000));
  EXPECT_EQ(seconds_to_ms_checked(static_cast<std::uint64_t>(kI64Max) / 1000 + 1), std::nullopt);
  EXPECT_EQ(seconds_to_ms_checked(kU64Max), std::nullopt);
}

}  // namespace
}  // namespace tarnex_base::time
