#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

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

// tp + seconds, or nothing when the sum lies beyond the latest time point the clock can hold
// (with its nanosecond ticks, 2262-04-11T23:47:16Z). Below that bound the time also fits
// whole Unix seconds in 64 bits and milliseconds since the epoch in 63 bits. For lifetimes
// that callers refuse rather than shorten.
std::optional<TimePoint> add_seconds_checked(TimePoint tp, std::uint64_t seconds);
// Seconds as milliseconds, or nothing when they exceed INT64_MAX milliseconds.
std::optional<std::chrono::milliseconds> seconds_to_ms_checked(std::uint64_t seconds);

std::uint64_t add_saturating_u64(std::uint64_t a, std::uint64_t b);
std::uint64_t mul_saturating_u64(std::uint64_t a, std::uint64_t b);
std::int64_t add_saturating_i64(std::int64_t a, std::int64_t b);
std::int64_t mul_saturating_i64(std::int64_t a, std::int64_t b);

}  // namespace tarnex_base::time
