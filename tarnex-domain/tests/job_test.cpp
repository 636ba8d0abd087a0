#include <tarnex/domain/job.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using tarnex_domain::job::ApprovalRequirement;
using tarnex_domain::job::CommandTask;
using tarnex_domain::job::JobError;
using tarnex_domain::job::JobStatus;
using tarnex_domain::job::RiskLevel;

TEST(JobEnumerations, WordsRoundTripAndParseIsExact) {
  struct Case {
    std::string_view written;
    const char* word;
    std::optional<std::string_view> reparsed;
  };
  auto job = [](JobStatus s) { return JobStatus::parse(s.as_str())->as_str(); };
  auto risk = [](RiskLevel r) { return RiskLevel::parse(r.as_str())->as_str(); };
  auto approval = [](ApprovalRequirement a) {
    return ApprovalRequirement::parse(a.as_str())->as_str();
  };
  const Case cases[] = {
      {JobStatus(JobStatus::Queued).as_str(), "queued", job(JobStatus::Queued)},
      {JobStatus(JobStatus::Running).as_str(), "running", job(JobStatus::Running)},
      {JobStatus(JobStatus::Success).as_str(), "success", job(JobStatus::Success)},
      {JobStatus(JobStatus::Failed).as_str(), "failed", job(JobStatus::Failed)},
      {RiskLevel(RiskLevel::Low).as_str(), "low", risk(RiskLevel::Low)},
      {RiskLevel(RiskLevel::High).as_str(), "high", risk(RiskLevel::High)},
      {ApprovalRequirement(ApprovalRequirement::NotRequired).as_str(), "not_required",
       approval(ApprovalRequirement::NotRequired)},
      {ApprovalRequirement(ApprovalRequirement::AdminConfirmation).as_str(), "admin_confirmation",
       approval(ApprovalRequirement::AdminConfirmation)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.written, c.word);
    EXPECT_EQ(c.reparsed, c.word);
  }
  // The longer word lists of other components are not ours.
  for (const char* bad : {"Queued", "cancelled", "medium", "critical", "dual_control", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(JobStatus::parse(bad));
    EXPECT_FALSE(RiskLevel::parse(bad));
    EXPECT_FALSE(ApprovalRequirement::parse(bad));
  }
}

TEST(JobError, MessagesAndDebugNames) {
  struct Case {
    JobError error;
    const char* message;
    const char* debug;
  } const cases[] = {
      {JobError::empty("job id"), "job id cannot be empty", "Empty"},
      {JobError::high_risk_requires_approval(), "high-risk task requires approval",
       "HighRiskRequiresApproval"},
      {JobError::expired_task(), "task envelope is expired", "ExpiredTask"},
      {JobError::unsigned_task(), "task envelope is unsigned", "UnsignedTask"},
      {JobError::target_agent_mismatch(), "task envelope target agent mismatch",
       "TargetAgentMismatch"},
      {JobError::invalid_timeout(), "task timeout must be greater than zero", "InvalidTimeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(JobNonEmpty, KeepsTextUntrimmedAndNamesTheLabel) {
  EXPECT_EQ(tarnex_domain::job::non_empty(" task-1 ", "task id").value(), " task-1 ");
  auto blank = tarnex_domain::job::non_empty("\u205f\r\n", "drift policy document");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "drift policy document cannot be empty");
}

TEST(CommandTask, ChecksProgramBeforeTimeout) {
  struct Case {
    const char* program;
    std::chrono::milliseconds timeout;
    const char* error;  // empty when built
  } const cases[] = {
      {"  ", 0ms, "command program cannot be empty"},
      {"", 5000ms, "command program cannot be empty"},
      {"uptime", 0ms, "task timeout must be greater than zero"},
      {"uptime", -1ms, "task timeout must be greater than zero"},
      {"uptime", 1000ms, ""},
      {" uptime", 1ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto task = CommandTask::new_(c.program, {"-p", ""}, c.timeout);
    if (*c.error == '\0') {
      ASSERT_TRUE(task.has_value());
      EXPECT_EQ(task->program, c.program);
      EXPECT_EQ(task->args, (std::vector<std::string>{"-p", ""}));
      EXPECT_EQ(task->timeout, c.timeout);
      EXPECT_EQ(task->max_output_bytes, 1048576u);
      EXPECT_EQ(task->risk.as_str(), "high");
    } else {
      ASSERT_FALSE(task.has_value());
      EXPECT_EQ(task.error().message(), c.error);
    }
  }
}

}  // namespace
