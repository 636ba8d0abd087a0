#include <tarnex/domain/job.h>

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;
using tarnex_domain::job::ApprovalRequirement;
using tarnex_domain::job::CommandTask;
using tarnex_domain::job::JobError;
using tarnex_domain::job::JobStatus;
using tarnex_domain::job::RiskLevel;

// Every word written must parse back to the same value.
template <class E>
void expect_words(std::initializer_list<std::pair<E, const char*>> table) {
  for (const auto& [value, word] : table) {
    SCOPED_TRACE(word);
    EXPECT_EQ(value.as_str(), word);
    auto parsed = E::parse(word);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, value);
  }
}

TEST(JobEnumerations, WordsRoundTripAndParseIsExact) {
  expect_words<JobStatus>({{JobStatus::Queued, "queued"},
                           {JobStatus::Running, "running"},
                           {JobStatus::Success, "success"},
                           {JobStatus::Failed, "failed"}});
  expect_words<RiskLevel>({{RiskLevel::Low, "low"}, {RiskLevel::High, "high"}});
  expect_words<ApprovalRequirement>({{ApprovalRequirement::NotRequired, "not_required"},
                                     {ApprovalRequirement::AdminConfirmation, "admin_confirmation"}});
  // Only these short word lists exist; other spellings and the longer lists are refused.
  for (const char* bad : {"Queued", "cancelled", "medium", "critical", "dual_control", " low", ""}) {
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
