#pragma once

#include <chrono>
#include <cstdint>

// Time conversions that never overflow: values from outside (JSON numbers reach 2^64-1) are
// clamped to the representable range instead of wrapping.
namespace tarnex_base::time {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t epoch_millis(TimePoint tp);
// Whole seconds since the Unix epoch, rounded toward negative infinity.
std::int64_t epoch_seconds(TimePoint tp);

TimePoint from_epoch_seconds(std::int64_t seconds);
TimePoint from_epoch_millis(std::uint64_t millis);

// A duration's whole milliseconds as the wire carries them; 0 for a negative duration.
std::uint64_t duration_millis(std::chrono::milliseconds d);

// Seconds to milliseconds, saturating at INT64_MAX milliseconds.
std::chrono::milliseconds seconds_to_ms_saturating(std::uint64_t seconds);
std::chrono::milliseconds millis_saturating(std::uint64_t millis);

// tp + d, clamped to the time points the clock can represent.
TimePoint add_saturating(TimePoint tp, std::chrono::milliseconds d);

std::uint64_t add_saturating_u64(std::uint64_t a, std::uint64_t b);
std::uint64_t mul_saturating_u64(std::uint64_t a, std::uint64_t b);
std::int64_t add_saturating_i64(std::int64_t a, std::int64_t b);
std::int64_t mul_saturating_i64(std::int64_t a, std::int64_t b);

}  // namespace tarnex_base::time
