#include "tarnex/runner/command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarnex_runner {
namespace {

using namespace std::chrono_literals;

CommandSpec shell(std::string script, std::chrono::milliseconds timeout = 10s,
                  std::uint64_t cap = 1 << 20) {
  CommandSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  spec.timeout = timeout;
  spec.max_output_bytes = cap;
  return spec;
}

struct Streamed {
  std::vector<CommandOutputChunk> chunks;
  tarnex::Result<CommandOutput, RunnerError> result = tarnex::Err(RunnerError::Io("not run"));

  std::string joined(OutputStream stream) const {
    std::string text;
    for (const auto& c : chunks) {
      if (c.stream == stream) text += c.data;
    }
    return text;
  }
};

Streamed stream(CommandSpec spec) {
  Streamed s;
  s.result = run_command_streaming_with_cancel(
      std::move(spec), [&](const CommandOutputChunk& chunk) -> tarnex::Result<void, RunnerError> {
        s.chunks.push_back(chunk);
        return {};
      });
  return s;
}

TEST(RunCommand, CollectsBothStreamsWithOneSequenceCounter) {
  const Streamed s = stream(shell("printf out1; printf err1 >&2; printf out2; printf err2 >&2; exit 7"));
  ASSERT_TRUE(s.result.has_value()) << s.result.error().message();
  EXPECT_EQ(s.result->stdout, "out1out2");
  EXPECT_EQ(s.result->stderr, "err1err2");
  EXPECT_EQ(s.result->exit_code, 7);
  ASSERT_FALSE(s.chunks.empty());
  for (std::size_t i = 0; i < s.chunks.size(); ++i) EXPECT_EQ(s.chunks[i].sequence, i);
  EXPECT_EQ(s.joined(OutputStream::Stdout), "out1out2");
  EXPECT_EQ(s.joined(OutputStream::Stderr), "err1err2");
}

TEST(RunCommand, DiscardingRunsStreamEverythingKeepNothingAndStillCountTheCap) {
  CommandSpec spec = shell("printf out; printf err >&2; exit 2");
  spec.collection = OutputCollection::Discard;
  const Streamed s = stream(spec);
  ASSERT_TRUE(s.result.has_value()) << s.result.error().message();
  EXPECT_EQ(s.result->stdout, "");
  EXPECT_EQ(s.result->stderr, "");
  EXPECT_EQ(s.result->exit_code, 2);
  EXPECT_EQ(s.joined(OutputStream::Stdout), "out");
  EXPECT_EQ(s.joined(OutputStream::Stderr), "err");

  CommandSpec over = shell("head -c 60 /dev/zero; head -c 41 /dev/zero >&2", 10s, 100);
  over.collection = OutputCollection::Discard;
  const Streamed refused = stream(over);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().message(), "command output limit exceeded");
}

TEST(RunCommand, ReportsExitStatusOrMinusOneForASignal) {
  struct Case {
    const char* script;
    std::int32_t exit_code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 255", 255},
      {"kill -9 $$", -1},
      {"kill -TERM $$", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run_command_with_spec(shell(c.script));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->exit_code, c.exit_code);
  }
}

TEST(RunCommand, MissingProgramIsAnIoErrorBeforeAnythingRuns) {
  auto result = run_command("corvath-test-no-such-program", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::Io);
  EXPECT_EQ(result.error().message().rfind("runner io error: ", 0), 0u);
  EXPECT_NE(result.error().message().find("No such file"), std::string::npos);
}

TEST(RunCommand, PassesArgumentsWithoutAnyShell) {
  auto result = run_command("printf", {"[%s]", "a;b", "$HOME", "x y", "*", ""});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->stdout, "[a;b][$HOME][x y][*][]");
}

TEST(RunCommand, RefusesTextsThatNoArgumentVectorCanCarry) {
  const std::string with_nul("a\0b", 3);
  CommandSpec bad_arg = shell("true");
  bad_arg.args.push_back(with_nul);
  CommandSpec bad_name = shell("true");
  bad_name.env["A=B"] = "x";
  CommandSpec bad_value = shell("true");
  bad_value.env["A"] = with_nul;
  for (auto* spec : {&bad_arg, &bad_name, &bad_value}) {
    auto result = run_command_with_spec(*spec);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), RunnerError::Kind::Io);
  }
}

TEST(RunCommand, AddsEnvironmentOnTopOfTheInheritedOne) {
  ::setenv("CORVATH_RUNNER_INHERITED", "kept", 1);
  ::setenv("CORVATH_RUNNER_REPLACED", "old", 1);
  CommandSpec spec = shell(R"(printf '%s,%s,%s' "$CORVATH_RUNNER_INHERITED" "$CORVATH_RUNNER_REPLACED" "$CORVATH_RUNNER_NEW")");
  spec.env = {{"CORVATH_RUNNER_REPLACED", "new"}, {"CORVATH_RUNNER_NEW", "added"}};
  auto result = run_command_with_spec(spec);
  ::unsetenv("CORVATH_RUNNER_INHERITED");
  ::unsetenv("CORVATH_RUNNER_REPLACED");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->stdout, "kept,new,added");
}

TEST(RunCommand, OutputCapCountsBothStreamsAndAllowsExactlyTheCap) {
  auto exact = run_command_with_spec(shell("head -c 60 /dev/zero; head -c 40 /dev/zero >&2", 10s, 100));
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->stdout.size() + exact->stderr.size(), 100u);

  auto over = run_command_with_spec(shell("head -c 60 /dev/zero; head -c 41 /dev/zero >&2", 10s, 100));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "command output limit exceeded");
}

TEST(RunCommand, FloodingChildIsStoppedAtTheCapNotAtTheTimeOut) {
  const auto started = std::chrono::steady_clock::now();
  auto result = run_command_with_spec(shell("exec yes", 600s, 1 << 20));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::OutputLimitExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(RunCommand, TimesOutAndKillsTheChild) {
  for (auto timeout : {0ms, 100ms}) {
    SCOPED_TRACE(timeout.count());
    const auto started = std::chrono::steady_clock::now();
    auto result = run_command_with_spec(shell("exec sleep 30", timeout));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "command timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

TEST(RunCommand, TimeOutIsCheckedWhileOutputKeepsArriving) {
  // Without a cap to stop it, a child that never stops writing must still meet its deadline.
  auto result = run_command_with_spec(shell("exec yes", 300ms, UINT64_MAX));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), RunnerError::Kind::Timeout);
}

TEST(RunCommand, HugeTimeOutFromTheWireDoesNotOverflow) {
  CommandSpec spec = shell("printf ok");
  spec.timeout = std::chrono::milliseconds(INT64_MAX);
  auto result = run_command_with_spec(spec);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->stdout, "ok");
}

TEST(RunCommand, BackgroundGrandchildHoldingThePipesDoesNotHoldTheRun) {
  // The shell exits at once; the sleep it leaves behind keeps both pipes open.
  const auto started = std::chrono::steady_clock::now();
  auto result = run_command_with_spec(shell("sleep 30 & echo $!", 500ms));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const pid_t grandchild = static_cast<pid_t>(std::stol(result->stdout));
  ::kill(grandchild, SIGKILL);
}

TEST(RunCommand, WritingGrandchildDoesNotHoldTheRunPastItsDeadline) {
  // The shell exits at once and leaves a loop writing into its pipe faster than the slow
  // callback takes the output, so output is waiting all the time: only a deadline checked
  // between events ends the run, and the child's exit makes it a result, not a time-out. The
  // loop dies of SIGPIPE once the pipes close. The callback gives up after 10 s rather than
  // let a faulty runner hang the test.
  const auto started = std::chrono::steady_clock::now();
  auto result = run_command_streaming_with_cancel(
      shell("while :; do echo x; done &", 300ms, 8 << 20),
      [&](const CommandOutputChunk&) -> tarnex::Result<void, RunnerError> {
        if (std::chrono::steady_clock::now() - started > 10s) return tarnex::Err(RunnerError::Stream("stuck"));
        std::this_thread::sleep_for(1ms);
        return {};
      });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(RunCommand, FailingCallbackCancelsTheRunAndKillsTheChild) {
  int calls = 0;
  const auto started = std::chrono::steady_clock::now();
  auto result = run_command_streaming_with_cancel(
      shell("echo first; exec sleep 30", 60s),
      [&](const CommandOutputChunk&) -> tarnex::Result<void, RunnerError> {
        ++calls;
        return tarnex::Err(RunnerError::Stream("connection closed"));
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "command stream error: connection closed");
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(RunCommand, CharacterSplitAcrossWritesArrivesWhole) {
  // The pause makes the reader see the first two bytes of the euro sign on their own.
  const Streamed s = stream(shell(R"(printf 'a\342\202'; sleep 0.3; printf '\254b')"));
  ASSERT_TRUE(s.result.has_value()) << s.result.error().message();
  EXPECT_EQ(s.result->stdout, "a\xE2\x82\xAC" "b");
  EXPECT_EQ(s.joined(OutputStream::Stdout), "a\xE2\x82\xAC" "b");
}

TEST(RunCommand, InvalidBytesBecomeReplacementCharacters) {
  const Streamed s = stream(shell(R"(printf 'x\377y\342\202')"));
  ASSERT_TRUE(s.result.has_value()) << s.result.error().message();
  EXPECT_EQ(s.result->stdout, "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(s.joined(OutputStream::Stdout), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

TEST(RunCommand, LargeOutputArrivesCompleteInChunksOfAtMost16384Bytes) {
  const std::size_t size = 3 * 1024 * 1024 + 123;
  std::size_t largest = 0;
  std::size_t streamed = 0;
  auto result = run_command_streaming_with_cancel(
      shell("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' x", 60s, 8 << 20),
      [&](const CommandOutputChunk& chunk) -> tarnex::Result<void, RunnerError> {
        largest = std::max(largest, chunk.data.size());
        streamed += chunk.data.size();
        return {};
      });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->stdout.size(), size);
  EXPECT_EQ(streamed, size);
  EXPECT_LE(largest, kMaxOutputEventBytes);
}

TEST(RunCommand, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  // A descriptor the agent left inheritable, and SIGPIPE ignored as a network program would.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  auto fd_check = run_command_with_spec(
      shell("test -e /proc/$$/fd/" + std::to_string(leaked) + " && echo open || echo closed"));
  auto status = run_command("cat", {"/proc/self/status"});

  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(fd_check.has_value()) << fd_check.error().message();
  EXPECT_EQ(fd_check->stdout, "closed\n");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  const auto line = status->stdout.find("SigIgn:\t");
  ASSERT_NE(line, std::string::npos);
  const unsigned long long ignored = std::stoull(status->stdout.substr(line + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST(CommandOutputFromProcessOutput, AppliesTheCapToTheWholeBuffers) {
  auto over = command_output_from_process_output("abc", "de", 0, 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), RunnerError::Kind::OutputLimitExceeded);
  auto fits = command_output_from_process_output("abc", "\xFF", 3 << 8, 4);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->stderr, "\xEF\xBF\xBD");
  EXPECT_EQ(fits->exit_code, 3);
}

}  // namespace
}  // namespace tarnex_runner
