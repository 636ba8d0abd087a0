#include "tarnex/core/bounded_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnex_core::logging {
namespace {

using std::chrono::seconds;
using LeftOut = LineBudget::LeftOut;

// One step: a line of `event` offered at `at` (nothing offered when `event` is null), then what
// take_ended hands out at that moment.
struct Step {
  const char* name;
  seconds at;
  const char* event;
  bool admitted;
  std::vector<LeftOut> ended;
};

TEST(LineBudget, EachEventWritesItsLinesAMinuteAndItsCountOnceTheMinuteHasEnded) {
  LineBudget budget(2);
  const LineBudget::Clock::time_point t0{};
  const Step steps[] = {
      {"the first line opens the window", seconds(0), "tls", true, {}},
      {"the second fills it", seconds(1), "tls", true, {}},
      {"the third is left out", seconds(2), "tls", false, {}},
      {"another name has a window of its own", seconds(3), "ws", true, {}},
      {"left out again", seconds(30), "tls", false, {}},
      {"a minute after its first line the count is told, with nothing offered", seconds(60), nullptr, false,
       {{"target", "tls", 2}}},
      {"a window that left nothing out is closed silently", seconds(63), nullptr, false, {}},
      {"the next line opens a new window", seconds(64), "tls", true, {}},
      {"the new window's lines", seconds(65), "tls", true, {}},
      {"over the budget once more", seconds(66), "tls", false, {}},
      {"not told before its minute ends", seconds(123), nullptr, false, {}},
      {"told once it has", seconds(124), nullptr, false, {{"target", "tls", 1}}},
      {"and only once", seconds(200), nullptr, false, {}},
      {"the closed window of the other name opens anew", seconds(201), "ws", true, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.name) + " at " + std::to_string(step.at.count()) + " s");
    if (step.event != nullptr) {
      EXPECT_EQ(budget.admit("target", step.event, t0 + step.at), step.admitted);
    }
    EXPECT_EQ(budget.take_ended(t0 + step.at), step.ended);
  }
}

TEST(LineBudget, TheProcessBudgetWritesSixtyLinesAndTellsTheRestOnTheTimersCall) {
  ScopedLogCapture capture(LogProfile::Product);
  const auto start = LineBudget::Clock::now();
  for (int i = 0; i < 100; ++i) warn_bounded("tarnex_test", "peer_junk", {{"n", i}});
  warn_bounded("tarnex_test", "other_event");
  report_left_out_lines(start);
  const auto written = capture.lines();
  ASSERT_EQ(written.size(), 61u) << "nothing is told before the minute has ended";
  EXPECT_NE(written[59].find(" WARN tarnex_test: peer_junk n=59\n"), std::string::npos) << written[59];
  EXPECT_NE(written[60].find(" WARN tarnex_test: other_event\n"), std::string::npos) << written[60];

  report_left_out_lines(start + LineBudget::kWindow + seconds(1));
  report_left_out_lines(start + 2 * LineBudget::kWindow + seconds(1));
  const auto told = capture.lines();
  ASSERT_EQ(told.size(), 62u) << "one line for the event that left lines out, once";
  EXPECT_NE(told[61].find(" WARN tarnex_test: log_lines_dropped event=peer_junk dropped=40 limit_per_minute=60\n"),
            std::string::npos)
      << told[61];
}

}  // namespace
}  // namespace tarnex_core::logging
