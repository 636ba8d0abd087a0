#pragma once

#include <ostream>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/cli/commands.h"
#include "tarnex/sys/clock.h"

// The commands that work on this machine alone, called by the dispatcher. Each writes its
// result lines to `out` and its warnings to `err`, and flushes whatever it writes while it
// keeps running.
namespace tarnex_cli {

// `run` without --controller-url and --admin-token. The dispatcher has already refused a
// missing --confirm-risk and an empty command.
tarnex::Result<void, CliError> execute_local_run(const RunCommand& command, std::ostream& out, std::ostream& err);

tarnex::Result<void, CliError> execute_facts(const FactsCommand& command, std::ostream& out, std::ostream& err);

tarnex::Result<void, CliError> execute_metrics(const MetricsCommand& command, std::ostream& out, std::ostream& err);

tarnex::Result<void, CliError> execute_logs(const LogsCommand& command, std::ostream& out, std::ostream& err);
// The same with the clock that bounds --max-duration-seconds and the waits between --follow reads
// given, so that tests run a follow without real time passing.
tarnex::Result<void, CliError> execute_logs(const LogsCommand& command, std::ostream& out, std::ostream& err,
                                            const tarnex_sys::Clock& clock, tarnex_sys::Sleeper& sleeper);

tarnex::Result<void, CliError> execute_drift_check(const DriftSubcommand::Check& command, std::ostream& out,
                                                   std::ostream& err);

tarnex::Result<void, CliError> execute_apply(const ApplyCommand& command, std::ostream& out, std::ostream& err);

}  // namespace tarnex_cli
