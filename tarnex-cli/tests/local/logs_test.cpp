#include "tarnex/cli/local/logs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "local_support.h"
#include "tarnex/cli/local_commands.h"
#include "tarnex/sys/clock.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using testing::append_file;
using tarnex_testing::TempDir;
using tarnex_testing::write_file;

TEST(RedactAndTruncateLogLine, CutsAtACharacterBoundaryAfterRedaction) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* what;
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"short", "hello", "hello"},
      {"exactly 4096", std::string(4096, 'a'), std::string(4096, 'a')},
      {"5000 bytes", std::string(5000, 'a'), std::string(4096, 'a') + "...[truncated]"},
      // Byte 4096 falls inside the euro sign that starts at 4095: cut before it.
      {"multi-byte at the cut", std::string(4095, 'a') + euro + "tail", std::string(4095, 'a') + "...[truncated]"},
      {"secret", "login password=hunter2 ok", "login password=[REDACTED] ok"},
      // Redaction shortens the line below the limit before the length is checked.
      {"redacted first", std::string(4070, 'a') + " token=" + std::string(100, 'x'),
       std::string(4070, 'a') + " token=[REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(redact_and_truncate_log_line(c.line), c.expected);
  }
}

struct Printed {
  tarnex::Result<void, CliError> result = {};
  std::string out;
};

Printed logs(const LogsCommand& command) {
  std::ostringstream out;
  std::ostringstream err;
  Printed printed;
  printed.result = execute_logs(command, out, err);
  printed.out = out.str();
  return printed;
}

TEST(Logs, WithoutAFileNamesTheJournaldCommandForAUnit) {
  struct Case {
    std::optional<std::string> target;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "log target=local\nno log file provided\n"},
      {"", "log target=\nno log file provided\n"},
      {"nginx.service", "log target=nginx.service\njournald command: journalctl -u nginx.service --no-pager -n 50\n"},
      {"getty@tty1", "log target=getty@tty1\njournald command: journalctl -u getty@tty1 --no-pager -n 50\n"},
      {"a b", "log target=a b\nno log file provided\n"},
      {"../x", "log target=../x\nno log file provided\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    LogsCommand command;
    command.target = c.target;
    command.follow = true;  // no effect without --file
    const Printed p = logs(command);
    ASSERT_TRUE(p.result.has_value());
    EXPECT_EQ(p.out, c.expected);
  }
}

std::string numbered_lines(int first, int last, const char* end = "\n") {
  std::string text;
  for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + end;
  return text;
}

TEST(Logs, FilePrintsTheLastFiftyLines) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {numbered_lines(1, 120), numbered_lines(71, 120)},
      {numbered_lines(1, 3, "\r\n"), numbered_lines(1, 3)},
      {"no final newline", "no final newline\n"},
      {"a\n\nb\n", "a\n\nb\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 20));
    write_file(dir / "app.log", c.content);
    LogsCommand command;
    command.file = dir / "app.log";
    const Printed p = logs(command);
    ASSERT_TRUE(p.result.has_value());
    EXPECT_EQ(p.out, c.expected);
  }
}

TEST(Logs, UnreadableOrNonUtf8FileIsAnIoError) {
  TempDir dir;
  write_file(dir / "binary.log", "ok\n\xFF\n");
  LogsCommand missing;
  missing.file = dir / "missing.log";
  const Printed a = logs(missing);
  ASSERT_FALSE(a.result.has_value());
  EXPECT_EQ(a.result.error().kind(), CliError::Kind::Io);
  EXPECT_NE(a.result.error().message().find("No such file"), std::string::npos);
  LogsCommand binary;
  binary.file = dir / "binary.log";
  const Printed b = logs(binary);
  ASSERT_FALSE(b.result.has_value());
  EXPECT_EQ(b.result.error().message(), "stream did not contain valid UTF-8");
}

TEST(Logs, FollowWithZeroSecondsPrintsTheTailOnly) {
  TempDir dir;
  write_file(dir / "app.log", "one\n");
  LogsCommand command;
  command.file = dir / "app.log";
  command.follow = true;
  command.max_duration_seconds = 0;
  const Printed p = logs(command);
  ASSERT_TRUE(p.result.has_value());
  EXPECT_EQ(p.out, "one\n");
}

// Stands in for the 100 ms waits of --follow: each wait runs the next change to the file, then
// lets the manual clock move on, so a follow runs through its script without real time passing.
class ScriptedSleeper : public tarnex_sys::Sleeper {
 public:
  ScriptedSleeper(tarnex_sys::ManualClock& clock, std::vector<std::function<void()>> steps)
      : clock_(clock), steps_(std::move(steps)) {}
  void sleep_for(std::chrono::milliseconds duration) override {
    if (next_ < steps_.size()) steps_[next_++]();
    clock_.sleep_for(duration);
  }

 private:
  tarnex_sys::ManualClock& clock_;
  std::vector<std::function<void()>> steps_;
  std::size_t next_ = 0;
};

Printed follow(const std::string& path, std::uint64_t max_seconds, std::vector<std::function<void()>> steps) {
  LogsCommand command;
  command.file = path;
  command.follow = true;
  command.max_duration_seconds = max_seconds;
  tarnex_sys::ManualClock clock;
  ScriptedSleeper sleeper(clock, std::move(steps));
  std::ostringstream out;
  std::ostringstream err;
  Printed printed;
  printed.result = execute_logs(command, out, err, clock, sleeper);
  printed.out = out.str();
  return printed;
}

TEST(Logs, FollowPrintsAppendedLinesAndRestartsAfterTruncation) {
  TempDir dir;
  const std::string path = dir / "app.log";
  write_file(path, "first\n");
  const Printed p = follow(path, 3,
                           {
                               [&] { append_file(path, "second password=abc\nthird\n"); },
                               [] {},
                               [&] { write_file(path, "new\n"); },
                               // A partial line is printed as it stands; the rest follows as a line.
                               [&] { append_file(path, "par"); },
                               [&] { append_file(path, "tial\n"); },
                           });
  ASSERT_TRUE(p.result.has_value());
  EXPECT_EQ(p.out, "first\nsecond password=[REDACTED]\nthird\nnew\npar\ntial\n");
}

TEST(Logs, FollowEndsWhenTheTimeIsUp) {
  TempDir dir;
  const std::string path = dir / "app.log";
  write_file(path, "first\n");
  // Three seconds at 100 ms a wait: the thirtieth wait ends the follow, so the change scripted
  // for the thirty-first wait never happens.
  std::vector<std::function<void()>> steps(30, [] {});
  steps.push_back([&] { append_file(path, "too late\n"); });
  const Printed p = follow(path, 3, std::move(steps));
  ASSERT_TRUE(p.result.has_value());
  EXPECT_EQ(p.out, "first\n");
  EXPECT_EQ(tarnex_testing::read_file(path), "first\n");
}

TEST(Logs, FollowFailsWhenTheFileDisappearsOrGetsBytesThatAreNotUtf8) {
  TempDir dir;
  const std::string path = dir / "app.log";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string message;
  };
  const Case cases[] = {
      {"removed", [&] { std::filesystem::remove(path); }, "No such file or directory"},
      {"not UTF-8", [&] { append_file(path, "bad \xFF\n"); }, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, "first\n");
    const Printed p = follow(path, 5, {c.change});
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(p.result.error().kind(), CliError::Kind::Io);
    EXPECT_EQ(p.result.error().message(), c.message);
    EXPECT_EQ(p.out, "first\n");
  }
}

// The tail is found by reading backward in blocks after checking the text forward in larger
// blocks: lines, multi-byte characters and bad bytes that straddle those block boundaries must
// give what the whole text split into lines gives.
TEST(Logs, TailOfALargeFileMatchesTheWholeTextSplitIntoLines) {
  TempDir dir;
  const std::string path = dir / "big.log";
  std::string varied;
  for (int i = 0; varied.size() < (std::size_t{3} << 20); ++i) {
    varied += "entry " + std::to_string(i) + " caf\xC3\xA9 \xE2\x82\xAC" + std::string(static_cast<std::size_t>(i % 97), 'x');
    varied += i % 5 == 0 ? "\r\n" : "\n";
  }
  const std::string long_last_line = "head\n" + std::string(200000, 'y') + "\n";
  std::string cut_euro = std::string((std::size_t{1} << 20) - 1, 'a') + "\xE2\x82\xAC\nend\n";
  std::string bad_after_block = std::string(std::size_t{1} << 20, 'a') + "\xFF\n";
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"many varied lines", varied},
      {"no final line feed", varied + "unterminated"},
      {"last line longer than a backward block", long_last_line},
      {"character across the first forward block end", cut_euro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.content);
    const auto lines = split_log_lines(c.content);
    std::string expected;
    for (std::size_t i = lines.size() > 50 ? lines.size() - 50 : 0; i < lines.size(); ++i) {
      expected += redact_and_truncate_log_line(lines[i]) + "\n";
    }
    LogsCommand command;
    command.file = path;
    const Printed p = logs(command);
    ASSERT_TRUE(p.result.has_value());
    EXPECT_EQ(p.out, expected);
  }
  write_file(path, bad_after_block);
  LogsCommand command;
  command.file = path;
  const Printed bad = logs(command);
  ASSERT_FALSE(bad.result.has_value());
  EXPECT_EQ(bad.result.error().message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace tarnex_cli
