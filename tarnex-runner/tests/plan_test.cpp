#include "tarnex/runner/plan.h"

#include <gtest/gtest.h>

#include "tarnex/testing/files.h"

namespace tarnex_runner {
namespace {

using namespace std::chrono_literals;
using tarnex_domain::runbook::Runbook;
using tarnex_domain::runbook::RunbookTask;
using tarnex_testing::PathGuard;
using tarnex_testing::read_file;
using tarnex_testing::TempDir;
using tarnex_testing::write_script;

Runbook runbook(std::vector<RunbookTask> tasks) {
  return Runbook{"web", *tarnex_domain::selector::Selector::parse("role=web"), std::move(tasks)};
}

std::vector<std::string> step_names(const RunbookExecutionPlan& plan) {
  std::vector<std::string> names;
  for (const auto& step : plan.steps) names.push_back(step.name);
  return names;
}

TEST(ParseFileMode, ReadsOctalAfterLeadingZeros) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> mode;
  };
  const Case cases[] = {
      {"0644", 0644},  {"644", 0644},      {"+644", 0644},          {"00+755", 0755},
      {"4755", 04755}, {"0", std::nullopt}, {"000", std::nullopt},   {"", std::nullopt},
      {"abc", std::nullopt}, {"-644", std::nullopt}, {"0o644", std::nullopt}, {"0x1ff", std::nullopt},
      {" 644", std::nullopt}, {"648", std::nullopt}, {"++644", std::nullopt},
      {"37777777777", UINT32_MAX}, {"40000000000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_file_mode(c.text), c.mode);
  }
}

TEST(BuildRunbookExecutionPlan, StepsPerTaskInDocumentOrder) {
  auto plan = build_runbook_execution_plan(
      runbook({RunbookTask::Package{"pkg", "nginx"},
               RunbookTask::Service{"svc", "nginx", false, std::nullopt},
               RunbookTask::Service{"on", "ssh", true, true},
               RunbookTask::Service{"off", "ssh", false, false},
               RunbookTask::FileCopy{"", "/etc/motd", "hi", std::string("0644")}}),
      PackageManager::Apt);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->name, "web");
  EXPECT_EQ(step_names(*plan),
            (std::vector<std::string>{"pkg:check", "pkg:install", "svc:status", "svc:apply", "on:status",
                                      "on:enable", "on:apply", "off:status", "off:apply", ":copy"}));
  const auto& install = std::get<PrimitiveCommand>(plan->steps[1].action.value);
  EXPECT_EQ(install, (PrimitiveCommand{"apt-get", {"install", "-y", "--no-install-recommends", "nginx"}, true}));
  EXPECT_FALSE(std::get<PrimitiveCommand>(plan->steps[0].action.value).high_risk);
  EXPECT_EQ(std::get<PrimitiveCommand>(plan->steps[3].action.value).args[0], "start");
  EXPECT_EQ(std::get<PrimitiveCommand>(plan->steps[6].action.value).args[0], "restart");
  EXPECT_EQ(std::get<RunbookExecutionAction::CopyFile>(plan->steps[9].action.value),
            (RunbookExecutionAction::CopyFile{"hi", "/etc/motd", 0644}));
}

TEST(BuildRunbookExecutionPlan, FirstRefusedNameEndsPlanning) {
  auto plan = build_runbook_execution_plan(
      runbook({RunbookTask::Package{"ok", "curl"}, RunbookTask::Service{"bad", "ngi nx", false, std::nullopt},
               RunbookTask::Package{"worse", "-s"}}),
      PackageManager::Dnf);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(), "unsafe service name: ngi nx");
  auto empty = build_runbook_execution_plan(runbook({}), PackageManager::Apt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->steps.empty());
}

// Fake package tools and systemctl that log each call and answer from their arguments.
class FakeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string log = dir_ / "calls.log";
    write_script(dir_ / "dpkg", "echo \"dpkg $*\" >> " + log + "\n[ \"$2\" = installed ] && exit 0\nexit 1\n");
    write_script(dir_ / "rpm", "echo \"rpm $*\" >> " + log + "\nexit 1\n");
    write_script(dir_ / "apk", "echo \"apk $*\" >> " + log + "\nexit 1\n");
    write_script(dir_ / "apt-get",
                 "echo \"apt-get $*\" >> " + log + "\necho \"installing $4\"\n"
                 "[ \"$4\" = broken ] && { echo 'E: Unable to locate package' >&2; exit 100; }\nexit 0\n");
    write_script(dir_ / "systemctl", "echo \"systemctl $*\" >> " + log + "\n"
                 "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\nexit 0\n");
    path_.emplace(dir_.path());
  }
  std::string calls() { return read_file(dir_ / "calls.log"); }

  RunbookExecutionOptions options(bool confirmed) { return {10s, 1 << 20, confirmed}; }

  TempDir dir_;
  std::optional<PathGuard> path_;
};

TEST_F(FakeHost, ExecutesEveryStepAndKeepsGoingAfterANonZeroExit) {
  auto plan = build_runbook_execution_plan(
      runbook({RunbookTask::Package{"bad", "broken"}, RunbookTask::Service{"svc", "nginx", false, std::nullopt},
               RunbookTask::FileCopy{"motd", dir_ / "motd", "hello", std::nullopt}}),
      PackageManager::Apt);
  ASSERT_TRUE(plan.has_value());
  auto result = execute_runbook_execution_plan(*plan, options(true));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& o = result->outcomes;
  ASSERT_EQ(o.size(), 5u);
  EXPECT_EQ(o[0], (RunbookStepOutcome{"bad:check", std::nullopt, 1, "", "",
                                      "primitive=command,program=sh,high_risk=false"}));
  EXPECT_EQ(o[1], (RunbookStepOutcome{"bad:install", true, 100, "installing broken\n",
                                      "E: Unable to locate package\n",
                                      "primitive=command,program=apt-get,high_risk=true"}));
  EXPECT_EQ(o[2].exit_code, 3);
  EXPECT_EQ(o[2].stdout, "inactive\n");
  EXPECT_EQ(o[3].name, "svc:apply");
  EXPECT_EQ(o[3].changed, true);
  EXPECT_EQ(o[4], (RunbookStepOutcome{"motd:copy", true, std::nullopt, "", "",
                                      "destination=" + (dir_ / "motd") + ",changed=true,bytes=5,atomic=true"}));
  EXPECT_EQ(calls(),
            "dpkg -s broken\nrpm -q broken\napk info -e broken\n"
            "apt-get install -y --no-install-recommends broken\n"
            "systemctl is-active nginx\nsystemctl start nginx\n");
  EXPECT_EQ(runbook_exit_code(*result), 100);
}

TEST_F(FakeHost, UnconfirmedHighRiskStepStopsThePlanWithTheOutcomesSoFar) {
  auto plan = build_runbook_execution_plan(runbook({RunbookTask::Package{"pkg", "installed"}}), PackageManager::Apt);
  ASSERT_TRUE(plan.has_value());
  auto result = execute_runbook_execution_plan(*plan, options(false));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "high-risk runbook step requires confirmation: pkg:install");
  ASSERT_EQ(result.error().outcomes.size(), 1u);
  EXPECT_EQ(result.error().outcomes[0].name, "pkg:check");
  EXPECT_EQ(result.error().outcomes[0].exit_code, 0);
  EXPECT_EQ(calls(), "dpkg -s installed\n");
}

TEST_F(FakeHost, RunnerAndCopyErrorsStopThePlan) {
  RunbookExecutionPlan plan{"p", {{"a:status", {PrimitiveCommand{"systemctl", {"is-active", "a"}, false}}},
                                  {"gone:run", {PrimitiveCommand{"corvath-no-such-tool", {}, false}}},
                                  {"never:status", {PrimitiveCommand{"systemctl", {"is-active", "b"}, false}}}}};
  auto result = execute_runbook_execution_plan(plan, options(true));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message().rfind("runner io error: ", 0), 0u);
  EXPECT_EQ(result.error().outcomes.size(), 1u);

  RunbookExecutionPlan copy{"p", {{"f:copy", {RunbookExecutionAction::CopyFile{"x", "relative", std::nullopt}}}}};
  auto copied = execute_runbook_execution_plan(copy, options(true));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "primitive execution error: unsafe file destination: relative");
}

TEST(ExecuteRunbookExecutionPlan, PassesTheStepLimitsToTheRunner) {
  std::vector<CommandSpec> seen;
  const CommandRunner runner = [&](CommandSpec spec) -> tarnex::Result<CommandOutput, RunnerError> {
    seen.push_back(spec);
    return CommandOutput{"", "", 0};
  };
  RunbookExecutionPlan plan{"p", {{"s", {PrimitiveCommand{"systemctl", {"is-active", "a"}, false}}}}};
  auto result = execute_runbook_execution_plan(plan, {1234ms, 99, false}, runner);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].timeout, 1234ms);
  EXPECT_EQ(seen[0].max_output_bytes, 99u);
  EXPECT_TRUE(seen[0].env.empty());
  EXPECT_EQ(runbook_exit_code(*result), 0);
}

// Each step is told to the observer as soon as it has ended, before the next one runs, so that a
// long runbook is never silent for longer than one step; an observer that fails stops the plan.
TEST(ExecuteRunbookExecutionPlan, TellsEachStepAsItEndsAndStopsWhenTheObserverFails) {
  std::vector<std::string> events;
  const CommandRunner runner = [&](CommandSpec spec) -> tarnex::Result<CommandOutput, RunnerError> {
    events.push_back("run " + spec.args.back());
    return CommandOutput{"", "", 0};
  };
  RunbookExecutionPlan plan{"p", {{"a", {PrimitiveCommand{"systemctl", {"is-active", "a"}, false}}},
                                  {"b", {PrimitiveCommand{"systemctl", {"is-active", "b"}, false}}},
                                  {"c", {PrimitiveCommand{"systemctl", {"is-active", "c"}, false}}}}};
  RunbookExecutionOptions options{1s, 99, false};
  options.on_step = [&](const RunbookStepOutcome& outcome) -> tarnex::Result<void, RunnerError> {
    events.push_back("told " + outcome.name);
    if (outcome.name == "b") return tarnex::Err(RunnerError::Stream("connection lost"));
    return {};
  };
  auto result = execute_runbook_execution_plan(plan, options, runner);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(events, (std::vector<std::string>{"run a", "told a", "run b", "told b"}));
  EXPECT_EQ(result.error().outcomes.size(), 2u);
  EXPECT_EQ(result.error().message(), RunnerError::Stream("connection lost").message());
}

}  // namespace
}  // namespace tarnex_runner
