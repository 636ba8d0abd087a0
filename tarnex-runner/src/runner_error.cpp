#include "tarnex/runner/runner_error.h"

namespace tarnex_runner {

RunnerError RunnerError::Io(std::string text) { return {Kind::Io, std::move(text)}; }
RunnerError RunnerError::Job(tarnex_domain::job::JobError error) {
  RunnerError wrapped(Kind::Job, {});
  wrapped.job_error_ = std::move(error);
  return wrapped;
}
RunnerError RunnerError::InvalidSignature() { return {Kind::InvalidSignature, {}}; }
RunnerError RunnerError::ReplayedNonce() { return {Kind::ReplayedNonce, {}}; }
RunnerError RunnerError::Timeout() { return {Kind::Timeout, {}}; }
RunnerError RunnerError::OutputLimitExceeded() { return {Kind::OutputLimitExceeded, {}}; }
RunnerError RunnerError::Stream(std::string text) { return {Kind::Stream, std::move(text)}; }
RunnerError RunnerError::HighRiskConfirmationRequired(std::string step_name) {
  return {Kind::HighRiskConfirmationRequired, std::move(step_name)};
}
RunnerError RunnerError::Primitive(std::string text) { return {Kind::Primitive, std::move(text)}; }

std::string RunnerError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "runner io error: " + detail_;
    case Kind::Job:
      return job_error_.has_value() ? job_error_->message() : std::string();
    case Kind::InvalidSignature:
      return "task envelope signature is invalid";
    case Kind::ReplayedNonce:
      return "task envelope nonce was already used";
    case Kind::Timeout:
      return "command timed out";
    case Kind::OutputLimitExceeded:
      return "command output limit exceeded";
    case Kind::Stream:
      return "command stream error: " + detail_;
    case Kind::HighRiskConfirmationRequired:
      return "high-risk runbook step requires confirmation: " + detail_;
    case Kind::Primitive:
      return "primitive execution error: " + detail_;
  }
  return {};
}

}  // namespace tarnex_runner
