#include "tarnex/core/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tarnex_core::logging {
namespace {

using namespace std::chrono;
using tarnex_base::time::TimePoint;

// 2026-12-16T10:46:00.123456Z
const TimePoint kAt = TimePoint(sys_days(year(2026) / December / 16).time_since_epoch() + hours(10) + minutes(46) +
                                microseconds(123456) + nanoseconds(789));

TEST(Logging, TimestampHasSixFractionDigitsInUtc) {
  struct Case {
    TimePoint at;
    const char* expected;
  };
  const Case cases[] = {
      {kAt, "2026-12-16T10:46:00.123456Z"},
      {TimePoint(), "1970-01-01T00:00:00.000000Z"},
      {TimePoint(microseconds(-1)), "1969-12-31T23:59:59.999999Z"},
      {TimePoint(sys_days(year(2024) / February / 29).time_since_epoch() + seconds(59)), "2024-02-29T00:00:59.000000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_timestamp(c.at), c.expected);
}

TEST(Logging, LineLayout) {
  struct Case {
    Level level;
    std::string_view message;
    std::vector<Field> fields;
    const char* expected;
  };
  const Case cases[] = {
      {Level::Info, "controller_started", {{"host", "127.0.0.1"}, {"port", 7700}},
       "2026-12-16T10:46:00.123456Z  INFO tarnex_controller: controller_started host=127.0.0.1 port=7700\n"},
      {Level::Warn, "controller_request_failed", {{"error", "store error: Domain(\"x\")"}},
       "2026-12-16T10:46:00.123456Z  WARN tarnex_controller: controller_request_failed error=store error: Domain(\"x\")\n"},
      {Level::Error, "boom", {}, "2026-12-16T10:46:00.123456Z ERROR tarnex_controller: boom\n"},
      {Level::Debug, "job_selector_resolved", {{"matched_count", std::size_t{4}}, {"disabled_count", 1}},
       "2026-12-16T10:46:00.123456Z DEBUG tarnex_controller: job_selector_resolved matched_count=4 disabled_count=1\n"},
      {Level::Trace, "t", {{"tls_enabled", false}, {"external_url", ""}},
       "2026-12-16T10:46:00.123456Z TRACE tarnex_controller: t tls_enabled=false external_url=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_log_line(kAt, c.level, "tarnex_controller", c.message, c.fields, Colour::Off), c.expected);
  }
}

TEST(Logging, ControlCharactersInTextAreEscapedSoAnEventStaysOneLine) {
  struct Case {
    std::string value;
    const char* shown;
  };
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nfake 2026-01-01T00:00:00.000000Z  INFO x: y", "a\\r\\nfake 2026-01-01T00:00:00.000000Z  INFO x: y"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f", "del\\u{7f}"},
      {"next\u0085line\u2028sep\u2029", "next\\u{85}line\\u{2028}sep\\u{2029}"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"caf\u00e9 \u3000 back\\slash \"q\"", "caf\u00e9 \u3000 back\\slash \"q\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::vector<Field> fields = {{"error", c.value}};
    EXPECT_EQ(format_log_line(kAt, Level::Warn, "t", "m", fields, Colour::Off),
              std::string("2026-12-16T10:46:00.123456Z  WARN t: m error=") + c.shown + "\n");
    EXPECT_EQ(format_log_line(kAt, Level::Warn, "t", c.value, {}, Colour::Off),
              std::string("2026-12-16T10:46:00.123456Z  WARN t: ") + c.shown + "\n");
  }
}

TEST(Logging, ColourDimsTimeAndTargetAndColoursTheLevel) {
  EXPECT_EQ(format_log_line(kAt, Level::Info, "tarnex_controller", "go", {}, Colour::On),
            "\x1b[2m2026-12-16T10:46:00.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mtarnex_controller:\x1b[0m go\n");
}

TEST(Logging, NoColorRule) {
  EXPECT_EQ(colour_from_no_color(nullptr), Colour::On);
  EXPECT_EQ(colour_from_no_color(""), Colour::On);
  EXPECT_EQ(colour_from_no_color("\xff"), Colour::On);
  EXPECT_EQ(colour_from_no_color("1"), Colour::Off);
  EXPECT_EQ(colour_from_no_color("0"), Colour::Off);
}

TEST(Logging, ProfilesNameAndLevel) {
  struct Case {
    const char* name;
    LogProfile profile;
    Level level;
  };
  const Case cases[] = {
      {"product", LogProfile::Product, Level::Info},
      {"field-debug", LogProfile::FieldDebug, Level::Debug},
      {"development", LogProfile::Development, Level::Trace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_log_profile(c.name), c.profile);
    EXPECT_EQ(log_profile_name(c.profile), c.name);
    EXPECT_EQ(max_level(c.profile), c.level);
  }
  EXPECT_EQ(parse_log_profile("Product"), std::nullopt);
}

TEST(Logging, CaptureFiltersByProfileAndRestoresThePreviousSubscriber) {
  {
    ScopedLogCapture outer(LogProfile::FieldDebug);
    {
      ScopedLogCapture inner(LogProfile::Product);
      EXPECT_FALSE(enabled(Level::Debug));
      debug("tarnex_controller", "dropped");
      info("tarnex_controller", "kept", {{"n", 1}});
      const auto lines = inner.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(27), "  INFO tarnex_controller: kept n=1\n");
    }
    debug("tarnex_controller", "now kept");
    trace("tarnex_controller", "still dropped");
    const auto lines = outer.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(27), " DEBUG tarnex_controller: now kept\n");
  }
}

// The installed subscriber, in a child process: the first profile stays, NO_COLOR turns the
// escape sequences off, and each event is one line on standard error.
TEST(LoggingDeathTest, InitLoggingWritesToStandardErrorOnce) {
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        init_logging(LogProfile::Product);
        init_logging(LogProfile::Development);
        debug("tarnex_controller", "hidden");
        info("tarnex_controller", "shown", {{"a", 1}});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z  INFO tarnex_controller: shown a=1\n$");
}

// Threads logging at once, with no lock held while they write: every event is still one whole
// line on standard error, never two events' bytes mixed.
TEST(LoggingDeathTest, ThreadsLoggingAtOnceGiveOneLinePerEvent) {
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        init_logging(LogProfile::Product);
        const std::string pad(300, 'x');
        auto emit = [&pad](int thread) {
          for (int n = 0; n < 100; ++n) info("tarnex_core", "event", {{"t", thread}, {"n", n}, {"pad", pad}});
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back(emit, t);
        for (auto& thread : threads) thread.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^([0-9T:.Z-]+  INFO tarnex_core: event t=[0-3] n=[0-9]+ pad=x{300}\n){400}$");
}

// Runs in a child: blocks one thread in a write to a standard error that nobody reads, then
// swaps the subscriber and logs from another thread. Exits 0 when that event was captured.
[[noreturn]] void log_beside_a_stalled_standard_error() {
  // A logger that wrote under its lock would hang below: the alarm ends the child instead.
  ::alarm(30);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) std::_Exit(2);
  ::setenv("NO_COLOR", "1", 1);
  init_logging(LogProfile::Product);
  // Far more than a pipe holds: the write stays blocked once bytes have arrived.
  std::thread writer([] { info("tarnex_core", "big", {{"pad", std::string(1 << 20, 'x')}}); });
  writer.detach();
  pollfd readable{ends[0], POLLIN, 0};
  if (::poll(&readable, 1, 20'000) != 1) std::_Exit(3);
  bool captured = false;
  {
    ScopedLogCapture capture(LogProfile::Product);
    info("tarnex_core", "small");
    captured = capture.lines().size() == 1;
  }
  std::_Exit(captured ? 0 : 4);
}

// A standard error that nobody reads blocks the thread writing to it, and only that thread.
TEST(LoggingDeathTest, AStalledStandardErrorHoldsOnlyTheThreadWritingToIt) {
  EXPECT_EXIT(log_beside_a_stalled_standard_error(), ::testing::ExitedWithCode(0), "");
}

TEST(Logging, WarningMessage) { EXPECT_EQ(format_warning_message("plain http"), "WARNING: plain http"); }

}  // namespace
}  // namespace tarnex_core::logging
