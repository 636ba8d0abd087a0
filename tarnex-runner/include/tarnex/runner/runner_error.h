#pragma once

#include <optional>
#include <string>

#include "tarnex/domain/job.h"

namespace tarnex_runner {

// Every failure of the task runner: starting, watching and reading a child process, the
// envelope checks of signed tasks, and the steps of a runbook plan.
class RunnerError {
 public:
  enum class Kind {
    Io,
    Job,
    InvalidSignature,
    ReplayedNonce,
    Timeout,
    OutputLimitExceeded,
    Stream,
    HighRiskConfirmationRequired,
    Primitive,
  };

  static RunnerError Io(std::string text);
  static RunnerError Job(tarnex_domain::job::JobError error);
  static RunnerError InvalidSignature();
  static RunnerError ReplayedNonce();
  static RunnerError Timeout();
  static RunnerError OutputLimitExceeded();
  static RunnerError Stream(std::string text);
  static RunnerError HighRiskConfirmationRequired(std::string step_name);
  static RunnerError Primitive(std::string text);

  Kind kind() const { return kind_; }
  // The text the variant carries (empty for the variants without one).
  const std::string& detail() const { return detail_; }
  // The wrapped job error of Job.
  const std::optional<tarnex_domain::job::JobError>& job_error() const { return job_error_; }
  std::string message() const;

  friend bool operator==(const RunnerError&, const RunnerError&) = default;

 private:
  RunnerError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<tarnex_domain::job::JobError> job_error_;
};

}  // namespace tarnex_runner
