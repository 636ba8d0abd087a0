#include "tarnex/cli/local/logs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <thread>

#include "local_support.h"
#include "tarnex/cli/local_commands.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using namespace std::chrono_literals;
using testing::append_file;
using testing::SharedOutput;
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

bool wait_for_text(SharedOutput& out, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out.text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// `logs --follow` on one file, in a thread of its own so that the test can change the file
// meanwhile. It ends when the file disappears or the time is up.
class Follower {
 public:
  Follower(const std::string& path, std::uint64_t max_duration_seconds) {
    command_.file = path;
    command_.follow = true;
    command_.max_duration_seconds = max_duration_seconds;
    thread_ = std::thread([this] { result_ = execute_logs(command_, out_, err_); });
  }
  ~Follower() {
    if (thread_.joinable()) thread_.join();
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  SharedOutput& out() { return out_; }

  // Waits for the command to end and gives its result.
  const tarnex::Result<void, CliError>& join() {
    thread_.join();
    return result_;
  }

 private:
  LogsCommand command_;
  SharedOutput out_;
  std::ostringstream err_;
  tarnex::Result<void, CliError> result_ = {};
  std::thread thread_;
};

TEST(Logs, FollowPrintsAppendedLinesAndRestartsAfterTruncation) {
  TempDir dir;
  const std::string path = dir / "app.log";
  write_file(path, "first\n");
  Follower follower(path, 3);

  ASSERT_TRUE(wait_for_text(follower.out(), "first\n"));
  append_file(path, "second password=abc\nthird\n");
  ASSERT_TRUE(wait_for_text(follower.out(), "third\n"));
  write_file(path, "new\n");
  ASSERT_TRUE(wait_for_text(follower.out(), "new\n"));
  const auto& result = follower.join();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(follower.out().text(), "first\nsecond password=[REDACTED]\nthird\nnew\n");
}

TEST(Logs, FollowFailsWhenTheFileDisappears) {
  TempDir dir;
  const std::string path = dir / "app.log";
  write_file(path, "first\n");
  Follower follower(path, 5);
  ASSERT_TRUE(wait_for_text(follower.out(), "first\n"));
  std::filesystem::remove(path);
  const auto& result = follower.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), CliError::Kind::Io);
}

}  // namespace
}  // namespace tarnex_cli
