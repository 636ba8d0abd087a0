#include "tarnex/cli/local_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tarnex/core/sha256.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using tarnex_testing::PathGuard;
using tarnex_testing::TempDir;
using tarnex_testing::write_file;
using tarnex_testing::write_script;

struct Printed {
  tarnex::Result<void, CliError> result = {};
  std::string out;
  std::string err;
};

template <class Command, class Fn>
Printed call(Fn fn, const Command& command) {
  std::ostringstream out;
  std::ostringstream err;
  Printed printed;
  printed.result = fn(command, out, err);
  printed.out = out.str();
  printed.err = err.str();
  return printed;
}

RunCommand local_run(std::vector<std::string> words, std::optional<std::string> selector = std::nullopt) {
  RunCommand command;
  command.confirm_risk = true;
  command.selector = std::move(selector);
  command.timeout_seconds = 1;  // ignored on the local road
  command.command = std::move(words);
  return command;
}

TEST(LocalRun, PrintsRedactedOutputThenTheExitCode) {
  struct Case {
    RunCommand command;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {local_run({"sh", "-c", "echo hello; exit 3"}), "hello\nexit_code=3\n", ""},
      {local_run({"printf", "no newline"}), "no newlineexit_code=0\n", ""},
      {local_run({"sh", "-c", "echo 'password=hunter2 token=t&x=1'; echo secret=s >&2"}),
       "password=[REDACTED] token=[REDACTED]&x=1\nexit_code=0\n", "secret=[REDACTED]\n"},
      {local_run({"sh", "-c", "kill -9 $$"}, "role=web"), "selector: role=web\nexit_code=-1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const Printed p = call(execute_local_run, c.command);
    ASSERT_TRUE(p.result.has_value()) << p.result.error().message();
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
  }
}

TEST(LocalRun, RunnerFailureIsAnIoErrorWithTheRunnerText) {
  const Printed p = call(execute_local_run, local_run({"corvath-no-such-program"}, "role=web"));
  ASSERT_FALSE(p.result.has_value());
  EXPECT_EQ(p.result.error().kind(), CliError::Kind::Io);
  EXPECT_EQ(p.result.error().message().rfind("runner io error: ", 0), 0u);
  EXPECT_EQ(p.out, "");
}

const char* kPolicyHeader =
    "apiVersion: tarnex/v1\n"
    "kind: Policy\n"
    "metadata:\n"
    "  name: baseline\n"
    "spec:\n"
    "  selector:\n"
    "    matchLabels:\n"
    "      role: web\n"
    "  checks:\n";

TEST(DriftCheck, PrintsTheReportWhateverTheStatus) {
  TempDir dir;
  write_file(dir / "motd", "abc");
  write_script(dir / "bin/systemctl", "echo inactive\nexit 3\n");
  PathGuard path(dir / "bin");
  const std::string digest = tarnex_core::sha256_hex("abc");
  struct Case {
    std::string checks;
    std::string expected;
  };
  const Case cases[] = {
      {"    - id: motd\n      file:\n        path: " + (dir / "motd") + "\n        sha256: " + digest + "\n",
       "status=compliant\npolicy=baseline\nexpected=file " + (dir / "motd") + " sha256 " + digest +
           "\nactual=" + digest + "\n"},
      {"    - id: motd\n      file:\n        path: " + (dir / "gone") + "\n        sha256: " + digest + "\n" +
           "    - id: web\n      service:\n        name: nginx\n        state: running\n",
       "status=drifted\npolicy=baseline\nexpected=file " + (dir / "gone") + " sha256 " + digest +
           "; service nginx running\nactual=missing; inactive\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checks);
    write_file(dir / "policy.yaml", kPolicyHeader + c.checks);
    DriftSubcommand::Check command{dir / "policy.yaml"};
    const Printed p = call(execute_drift_check, command);
    ASSERT_TRUE(p.result.has_value()) << p.result.error().message();
    EXPECT_EQ(p.out, c.expected);
  }
}

TEST(DriftCheck, Errors) {
  TempDir dir;
  write_file(dir / "other.yaml", "apiVersion: tarnex/v1\nkind: Runbook\nmetadata:\n  name: x\n");
  const Printed missing_option = call(execute_drift_check, DriftSubcommand::Check{});
  ASSERT_FALSE(missing_option.result.has_value());
  EXPECT_EQ(missing_option.result.error().message(), "drift check requires --policy");

  const Printed missing_file = call(execute_drift_check, DriftSubcommand::Check{dir / "none.yaml"});
  ASSERT_FALSE(missing_file.result.has_value());
  EXPECT_EQ(missing_file.result.error().kind(), CliError::Kind::Io);

  const Printed wrong_kind = call(execute_drift_check, DriftSubcommand::Check{dir / "other.yaml"});
  ASSERT_FALSE(wrong_kind.result.has_value());
  EXPECT_EQ(wrong_kind.result.error().message().rfind("http error: invalid policy: ", 0), 0u);
}

const char* kRunbookHeader =
    "apiVersion: tarnex/v1\n"
    "kind: Runbook\n"
    "metadata:\n"
    "  name: web-baseline\n"
    "spec:\n"
    "  targets:\n"
    "    selector: role=web\n"
    "  tasks:\n";

TEST(Apply, ValidatesWithoutRunningAnything) {
  TempDir dir;
  // Fake tools that would leave a trace if anything ran.
  for (const char* tool : {"apt-get", "dpkg", "systemctl", "sh"}) {
    write_script(dir / (std::string("bin/") + tool), "touch " + (dir / "ran") + "\n");
  }
  write_file(dir / "runbook.yaml", std::string(kRunbookHeader) +
                                       "    - id: nginx\n      package:\n        name: nginx\n        state: present\n"
                                       "    - id: svc\n      service:\n        name: nginx\n        state: started\n"
                                       "        enabled: true\n"
                                       "    - id: motd\n      file.copy:\n        dest: " + (dir / "motd") +
                                       "\n        content: hi\n");
  PathGuard path(dir / "bin");
  const Printed p = call(execute_apply, ApplyCommand{dir / "runbook.yaml"});
  ASSERT_TRUE(p.result.has_value()) << p.result.error().message();
  EXPECT_EQ(p.out,
            "runbook valid: web-baseline\ntask_count=3\nexecution_plan_steps=6\nexecution=not_started\n"
            "note=runbook validation only; execution must use signed task dispatch\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_FALSE(std::filesystem::exists(dir / "motd"));
}

TEST(Apply, Errors) {
  TempDir dir;
  write_file(dir / "unknown.yaml", std::string(kRunbookHeader) + "    - id: x\n      reboot:\n        now: true\n");
  write_file(dir / "option.yaml",
             std::string(kRunbookHeader) + "    - id: x\n      package:\n        name: --reinstall\n        state: present\n");
  const Printed unknown = call(execute_apply, ApplyCommand{dir / "unknown.yaml"});
  ASSERT_FALSE(unknown.result.has_value());
  EXPECT_EQ(unknown.result.error().message().rfind("http error: invalid runbook: ", 0), 0u);

  const Printed option = call(execute_apply, ApplyCommand{dir / "option.yaml"});
  ASSERT_FALSE(option.result.has_value());
  EXPECT_EQ(option.result.error().message(), "http error: invalid runbook primitive: invalid package name: --reinstall");

  const Printed missing = call(execute_apply, ApplyCommand{dir / "none.yaml"});
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().kind(), CliError::Kind::Io);
}

TEST(FactsAndMetrics, AddTheAgentLabelAsTheFirstMember) {
  // No df or systemctl reachable: the real ones are never run here.
  TempDir bin;
  PathGuard path(bin.path(), tarnex_testing::OtherPrograms::Hidden);
  FactsCommand labelled{"web-01"};
  const Printed facts = call(execute_facts, labelled);
  ASSERT_TRUE(facts.result.has_value());
  EXPECT_EQ(facts.out.rfind("{\n  \"agent\": \"web-01\",\n  \"arch\": \"x86_64\",\n", 0), 0u);
  EXPECT_EQ(facts.out.back(), '\n');
  const Printed metrics = call(execute_metrics, MetricsCommand{});
  ASSERT_TRUE(metrics.result.has_value());
  EXPECT_EQ(metrics.out.rfind("{\n  \"agent\": \"local\",\n  \"cpu\": {\n", 0), 0u);
}

}  // namespace
}  // namespace tarnex_cli
