// The handlers of the three signed task kinds. Runner and document failures become output and
// exit code -1 for the controller; only a failed send ends a handler with an error, and nothing
// is sent after it.

#include "tarnex/base/time.h"
#include "tarnex/cli/agent/session.h"
#include "tarnex/domain/policy.h"
#include "tarnex/domain/runbook.h"
#include "tarnex/runner/drift.h"
#include "tarnex/runner/plan.h"
#include "tarnex/runner/primitives.h"

namespace tarnex_cli {

namespace {

using tarnex_domain::job::TaskEnvelope;
using tarnex_runner::CommandOutputChunk;
using tarnex_runner::OutputStream;

constexpr std::uint64_t kRunbookStepOutputCap = 1'048'576;

// Sends the chunks of one task, numbered by one counter from 0.
class TaskReporter {
 public:
  TaskReporter(AgentWsConnection& connection, const LocalAgentConfig& config, std::string_view correlation_id,
               const TaskEnvelope& envelope)
      : connection_(connection), config_(config), correlation_id_(correlation_id), envelope_(envelope) {}

  tarnex::Result<void, CliError> chunk(OutputStream stream, std::string data) {
    return send_agent_output_chunk(connection_, config_, correlation_id_, envelope_,
                                   CommandOutputChunk{std::move(data), next_sequence_++, stream});
  }

  tarnex::Result<void, CliError> result(std::int32_t exit_code) {
    return send_agent_task_result(connection_, config_, correlation_id_, envelope_, exit_code);
  }

  // One error text on standard error, then exit code -1.
  tarnex::Result<void, CliError> fail(std::string text) {
    TARNEX_TRY(chunk(OutputStream::Stderr, std::move(text)));
    return result(-1);
  }

 private:
  AgentWsConnection& connection_;
  const LocalAgentConfig& config_;
  std::string_view correlation_id_;
  const TaskEnvelope& envelope_;
  std::uint64_t next_sequence_ = 0;
};

// The debug form of an optional value: None, Some(true), Some(0).
template <class T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, bool>) {
    return *value ? "Some(true)" : "Some(false)";
  } else {
    return "Some(" + std::to_string(*value) + ")";
  }
}

tarnex::Result<void, CliError> report_outcome(TaskReporter& reporter, const tarnex_runner::RunbookStepOutcome& outcome) {
  TARNEX_TRY(reporter.chunk(OutputStream::Stdout, "runbook_step=" + outcome.name +
                                                      " changed=" + optional_debug(outcome.changed) +
                                                      " exit_code=" + optional_debug(outcome.exit_code) + " " +
                                                      outcome.summary));
  if (!outcome.stdout.empty()) TARNEX_TRY(reporter.chunk(OutputStream::Stdout, outcome.stdout));
  if (!outcome.stderr.empty()) TARNEX_TRY(reporter.chunk(OutputStream::Stderr, outcome.stderr));
  return {};
}

}  // namespace

tarnex::Result<void, CliError> run_signed_command_task(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                       std::string_view correlation_id, const TaskEnvelope& envelope,
                                                       const tarnex_protocol::CommandTaskWire& task) {
  // Every byte reaches the controller as a chunk; keeping a copy would only cost memory.
  tarnex_runner::CommandSpec spec{task.program,
                                  task.args,
                                  tarnex_base::time::millis_saturating(task.timeout_ms),
                                  task.max_output_bytes,
                                  {},
                                  tarnex_runner::OutputCollection::Discard};
  bool streamed = false;
  std::optional<CliError> send_failure;
  const tarnex_runner::ChunkCallback on_chunk =
      [&](const CommandOutputChunk& chunk) -> tarnex::Result<void, tarnex_runner::RunnerError> {
    streamed = true;
    auto sent = send_agent_output_chunk(connection, config, correlation_id, envelope, chunk);
    if (!sent) {
      send_failure = sent.error();
      return tarnex::Err(tarnex_runner::RunnerError::Stream(sent.error().message()));
    }
    return {};
  };
  auto run = tarnex_runner::run_command_streaming_with_cancel(std::move(spec), on_chunk);
  // The connection failed under the run: nothing more can reach the controller.
  if (send_failure) return tarnex::Err(*send_failure);

  // Output of a finished run was streamed as it came, so only a failed run has text left to
  // send: the runner's own error.
  const std::int32_t exit_code = run ? run->exit_code : -1;
  std::string stderr_text = run ? std::string() : run.error().message();
  if (!streamed && exit_code != 0 && !stderr_text.empty()) {
    TARNEX_TRY(send_agent_output_chunk(connection, config, correlation_id, envelope,
                                       CommandOutputChunk{std::move(stderr_text), 0, OutputStream::Stderr}));
  }
  return send_agent_task_result(connection, config, correlation_id, envelope, exit_code);
}

tarnex::Result<void, CliError> run_signed_runbook_task(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                       std::string_view correlation_id, const TaskEnvelope& envelope,
                                                       const tarnex_protocol::RunbookExecutionTaskWire& task) {
  TaskReporter reporter(connection, config, correlation_id, envelope);
  auto runbook = tarnex_domain::runbook::parse_runbook_document(task.runbook_document);
  if (!runbook) return reporter.fail("invalid runbook: " + runbook.error().message());
  const auto manager = tarnex_runner::detect_local_linux_package_manager();
  if (!manager) return reporter.fail("no supported Linux package manager detected");
  auto plan = tarnex_runner::build_runbook_execution_plan(*runbook, *manager);
  if (!plan) return reporter.fail("invalid runbook primitive: " + plan.error().message());

  // Each step is reported as soon as it ends: the time-out bounds one step, not the runbook, and
  // the controller takes a task that stays silent for longer than that as lost.
  std::optional<CliError> send_failure;
  const auto on_step = [&](const tarnex_runner::RunbookStepOutcome& outcome)
      -> tarnex::Result<void, tarnex_runner::RunnerError> {
    auto sent = report_outcome(reporter, outcome);
    if (!sent) {
      send_failure = sent.error();
      return tarnex::Err(tarnex_runner::RunnerError::Stream(sent.error().message()));
    }
    return {};
  };
  const tarnex_runner::RunbookExecutionOptions options{tarnex_base::time::millis_saturating(task.timeout_ms),
                                                       kRunbookStepOutputCap, task.confirmed_high_risk, on_step};
  auto executed = tarnex_runner::execute_runbook_execution_plan(*plan, options);
  // The connection failed under the run: nothing more can reach the controller.
  if (send_failure) return tarnex::Err(*send_failure);
  // What ran before a failing step changed the machine and has been reported already.
  if (!executed) return reporter.fail(executed.error().message());
  return reporter.result(tarnex_runner::runbook_exit_code(*executed));
}

tarnex::Result<void, CliError> run_signed_drift_check_task(AgentWsConnection& connection,
                                                           const LocalAgentConfig& config,
                                                           std::string_view correlation_id,
                                                           const TaskEnvelope& envelope,
                                                           const tarnex_protocol::DriftCheckTaskWire& task) {
  TaskReporter reporter(connection, config, correlation_id, envelope);
  auto policy = tarnex_domain::policy::parse_policy_document(task.policy_document);
  if (!policy) return reporter.fail("invalid drift policy: " + policy.error().message());
  tarnex_runner::LocalDriftProbe probe;
  const tarnex_domain::policy::DriftReport report = tarnex_runner::evaluate_policy_drift(*policy, probe);
  TARNEX_TRY(send_agent_message(connection, config, correlation_id,
                                tarnex_protocol::WirePayload::DriftReport{
                                    config.agent_id, std::string(report.status.as_str()), report.expected,
                                    report.actual}));
  return reporter.result(0);
}

}  // namespace tarnex_cli
