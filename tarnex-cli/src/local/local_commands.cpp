#include "tarnex/cli/local_commands.h"

#include "not_built.h"

namespace tarnex_cli {

tarnex::Result<void, CliError> execute_local_run(const RunCommand&, std::ostream&, std::ostream&) {
  return tarnex::Err(not_built_yet("run"));
}

tarnex::Result<void, CliError> execute_facts(const FactsCommand&, std::ostream&, std::ostream&) {
  return tarnex::Err(not_built_yet("facts"));
}

tarnex::Result<void, CliError> execute_metrics(const MetricsCommand&, std::ostream&, std::ostream&) {
  return tarnex::Err(not_built_yet("metrics"));
}

tarnex::Result<void, CliError> execute_logs(const LogsCommand&, std::ostream&, std::ostream&) {
  return tarnex::Err(not_built_yet("logs"));
}

tarnex::Result<void, CliError> execute_drift_check(const DriftSubcommand::Check&, std::ostream&, std::ostream&) {
  return tarnex::Err(not_built_yet("drift check"));
}

tarnex::Result<void, CliError> execute_apply(const ApplyCommand&, std::ostream&, std::ostream&) {
  return tarnex::Err(not_built_yet("apply"));
}

}  // namespace tarnex_cli
