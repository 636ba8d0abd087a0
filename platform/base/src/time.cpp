#include "tarnex/base/time.h"

#include <limits>

namespace tarnex_base::time {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Ticks of the clock in one millisecond and in one second.
constexpr std::int64_t kTicksPerMilli = TimePoint::duration(milliseconds(1)).count();
constexpr std::int64_t kTicksPerSecond = TimePoint::duration(seconds(1)).count();

TimePoint from_ticks(std::int64_t ticks) { return TimePoint(TimePoint::duration(ticks)); }

}  // namespace

std::uint64_t add_saturating_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

std::uint64_t mul_saturating_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

std::int64_t add_saturating_i64(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kI64Max : kI64Min;
}

std::int64_t mul_saturating_i64(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return ((a < 0) != (b < 0)) ? kI64Min : kI64Max;
}

std::uint64_t epoch_millis(TimePoint tp) {
  const std::int64_t ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t duration_millis(milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

std::int64_t epoch_seconds(TimePoint tp) {
  return std::chrono::floor<seconds>(tp.time_since_epoch()).count();
}

TimePoint from_epoch_seconds(std::int64_t secs) {
  return from_ticks(mul_saturating_i64(secs, kTicksPerSecond));
}

TimePoint from_epoch_millis(std::uint64_t millis) {
  const std::uint64_t clamped = millis > static_cast<std::uint64_t>(kI64Max) ? static_cast<std::uint64_t>(kI64Max) : millis;
  return from_ticks(mul_saturating_i64(static_cast<std::int64_t>(clamped), kTicksPerMilli));
}

milliseconds seconds_to_ms_saturating(std::uint64_t secs) {
  const std::uint64_t ms = mul_saturating_u64(secs, 1000);
  return milliseconds(ms > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(ms));
}

milliseconds millis_saturating(std::uint64_t millis) {
  return milliseconds(millis > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(millis));
}

TimePoint add_saturating(TimePoint tp, milliseconds d) {
  const std::int64_t delta = mul_saturating_i64(d.count(), kTicksPerMilli);
  return from_ticks(add_saturating_i64(tp.time_since_epoch().count(), delta));
}

std::optional<TimePoint> add_seconds_checked(TimePoint tp, std::uint64_t secs) {
  std::int64_t delta = 0;
  std::int64_t ticks = 0;
  if (secs > static_cast<std::uint64_t>(kI64Max) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(secs), kTicksPerSecond, &delta) ||
      __builtin_add_overflow(tp.time_since_epoch().count(), delta, &ticks)) {
    return std::nullopt;
  }
  return from_ticks(ticks);
}

std::optional<milliseconds> seconds_to_ms_checked(std::uint64_t secs) {
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(secs, std::uint64_t{1000}, &ms) || ms > static_cast<std::uint64_t>(kI64Max)) {
    return std::nullopt;
  }
  return milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace tarnex_base::time
