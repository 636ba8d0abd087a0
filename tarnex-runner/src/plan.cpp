#include "tarnex/runner/plan.h"

#include <type_traits>
#include <variant>

namespace tarnex_runner {

using tarnex_domain::runbook::Runbook;
using tarnex_domain::runbook::RunbookTask;

std::optional<std::uint32_t> parse_file_mode(std::string_view text) {
  // Written by hand: stoul would take leading blanks, a "-" and a "0x".
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == '0') ++pos;
  if (pos < text.size() && text[pos] == '+') ++pos;
  if (pos == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::int32_t runbook_exit_code(const RunbookExecutionResult& result) {
  // Check and status steps exit non-zero for "not installed" and "not running": that is what
  // the steps after them fix, so only a command that changes the machine can fail the run.
  for (const auto& outcome : result.outcomes) {
    if (outcome.changed == true && outcome.exit_code.has_value() && *outcome.exit_code != 0) {
      return *outcome.exit_code;
    }
  }
  return 0;
}

namespace {

RunbookExecutionStep command_step(const std::string& id, const char* suffix, PrimitiveCommand command) {
  return RunbookExecutionStep{id + ":" + suffix, RunbookExecutionAction{std::move(command)}};
}

tarnex::Result<void, PrimitiveError> add_steps(const RunbookTask& task, PackageManager manager,
                                               std::vector<RunbookExecutionStep>& steps) {
  if (const auto* package = task.as_package()) {
    steps.push_back(command_step(package->id, "check", TARNEX_TRY(package_present_check_command(package->name))));
    steps.push_back(command_step(package->id, "install", TARNEX_TRY(package_install_command(manager, package->name))));
  } else if (const auto* service = task.as_service()) {
    steps.push_back(command_step(service->id, "status", TARNEX_TRY(systemd_service_status_command(service->name))));
    if (service->enabled == true) {
      steps.push_back(command_step(service->id, "enable", TARNEX_TRY(systemd_service_enable_command(service->name))));
    }
    steps.push_back(command_step(service->id, "apply",
                                 service->restart ? TARNEX_TRY(systemd_service_restart_command(service->name))
                                                  : TARNEX_TRY(systemd_service_start_command(service->name))));
  } else if (const auto* file = task.as_file_copy()) {
    RunbookExecutionAction::CopyFile copy{file->content, file->dest,
                                          file->mode.has_value() ? parse_file_mode(*file->mode) : std::nullopt};
    steps.push_back(RunbookExecutionStep{file->id + ":copy", RunbookExecutionAction{std::move(copy)}});
  }
  return {};
}

tarnex::Result<RunbookStepOutcome, RunnerError> run_step(const RunbookExecutionStep& step,
                                                         const RunbookExecutionOptions& options,
                                                         const CommandRunner& runner) {
  if (const auto* copy = std::get_if<RunbookExecutionAction::CopyFile>(&step.action.value)) {
    auto copied = copy_file_atomic(*copy);
    if (!copied) return tarnex::Err(RunnerError::Primitive(copied.error().message()));
    return RunbookStepOutcome{step.name, copied->changed, std::nullopt, "", "", copied->summary};
  }
  const auto& command = std::get<RunbookExecutionAction::Command>(step.action.value);
  if (command.high_risk && !options.confirmed_high_risk) {
    return tarnex::Err(RunnerError::HighRiskConfirmationRequired(step.name));
  }
  CommandSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.timeout = options.timeout;
  spec.max_output_bytes = options.max_output_bytes;
  CommandOutput output = TARNEX_TRY(runner(std::move(spec)));
  RunbookStepOutcome outcome;
  outcome.name = step.name;
  if (command.high_risk) outcome.changed = true;
  outcome.exit_code = output.exit_code;
  outcome.stdout = std::move(output.stdout);
  outcome.stderr = std::move(output.stderr);
  outcome.summary = "primitive=command,program=" + command.program +
                    ",high_risk=" + (command.high_risk ? "true" : "false");
  return outcome;
}

}  // namespace

tarnex::Result<RunbookExecutionPlan, PrimitiveError> build_runbook_execution_plan(const Runbook& runbook,
                                                                                  PackageManager manager) {
  RunbookExecutionPlan plan;
  plan.name = runbook.name;
  for (const auto& task : runbook.tasks) {
    if (auto added = add_steps(task, manager, plan.steps); !added) return tarnex::Err(added.error());
  }
  return plan;
}

tarnex::Result<RunbookExecutionResult, RunbookExecutionFailure> execute_runbook_execution_plan(
    const RunbookExecutionPlan& plan, const RunbookExecutionOptions& options, const CommandRunner& runner) {
  RunbookExecutionResult result;
  result.name = plan.name;
  for (const auto& step : plan.steps) {
    auto outcome = run_step(step, options, runner);
    if (!outcome) return tarnex::Err(RunbookExecutionFailure{outcome.error(), std::move(result.outcomes)});
    result.outcomes.push_back(std::move(*outcome));
    if (options.on_step) {
      auto told = options.on_step(result.outcomes.back());
      if (!told) return tarnex::Err(RunbookExecutionFailure{told.error(), std::move(result.outcomes)});
    }
  }
  return result;
}

}  // namespace tarnex_runner
