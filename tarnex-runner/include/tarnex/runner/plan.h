#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/domain/runbook.h"
#include "tarnex/runner/command.h"
#include "tarnex/runner/primitives.h"
#include "tarnex/runner/runner_error.h"

namespace tarnex_runner {

struct RunbookExecutionStep {
  std::string name;
  RunbookExecutionAction action;

  bool operator==(const RunbookExecutionStep&) const = default;
};

struct RunbookExecutionPlan {
  std::string name;
  std::vector<RunbookExecutionStep> steps;
};

struct RunbookStepOutcome {
  std::string name;
  std::optional<bool> changed;
  std::optional<std::int32_t> exit_code;
  std::string stdout;
  std::string stderr;
  std::string summary;

  bool operator==(const RunbookStepOutcome&) const = default;
};

// Told of each step's outcome as soon as the step has ended; an error stops the plan there.
using RunbookStepObserver = std::function<tarnex::Result<void, RunnerError>(const RunbookStepOutcome&)>;

struct RunbookExecutionOptions {
  std::chrono::milliseconds timeout{0};  // per command step
  std::uint64_t max_output_bytes = 0;    // per command step
  bool confirmed_high_risk = false;
  RunbookStepObserver on_step{};
};

struct RunbookExecutionResult {
  std::string name;
  std::vector<RunbookStepOutcome> outcomes;
};

// A plan that stopped at a step it could not carry out. The outcomes of the steps that ran
// before it come with the error, so that a caller can still report them.
struct RunbookExecutionFailure {
  RunnerError error;
  std::vector<RunbookStepOutcome> outcomes;

  std::string message() const { return error.message(); }
};

// The exit code that a whole runbook run reports: 0 when every command that changes the machine
// (install, start, enable, restart) exited with 0, else the exit code of the first that did not.
// A failed package install must not look like a successful job.
std::int32_t runbook_exit_code(const RunbookExecutionResult& result);

// The octal permission text of a runbook file task: leading "0"s dropped, an optional "+",
// then one or more octal digits that fit 32 bits. Anything else (also "0") means no mode.
std::optional<std::uint32_t> parse_file_mode(std::string_view text);

// Validates every task and builds every step before anything runs; the first refused name or
// destination ends planning.
tarnex::Result<RunbookExecutionPlan, PrimitiveError> build_runbook_execution_plan(
    const tarnex_domain::runbook::Runbook& runbook, PackageManager manager);

using CommandRunner = std::function<tarnex::Result<CommandOutput, RunnerError>(CommandSpec)>;

// Runs the steps in order. A command that exits non-zero is an outcome and the next step
// runs; a copy error, an unconfirmed high-risk step or a runner error stops the plan.
tarnex::Result<RunbookExecutionResult, RunbookExecutionFailure> execute_runbook_execution_plan(
    const RunbookExecutionPlan& plan, const RunbookExecutionOptions& options,
    const CommandRunner& runner = run_command_with_spec);

}  // namespace tarnex_runner
