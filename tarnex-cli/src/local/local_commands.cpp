#include "tarnex/cli/local_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "local_files.h"
#include "tarnex/base/text.h"
#include "tarnex/cli/host_facts.h"
#include "tarnex/sys/files.h"
#include "tarnex/core/redaction.h"
#include "tarnex/domain/policy.h"
#include "tarnex/domain/runbook.h"
#include "tarnex/json/writer.h"
#include "tarnex/runner/command.h"
#include "tarnex/runner/drift.h"
#include "tarnex/runner/plan.h"

namespace tarnex_cli {

tarnex::Result<std::string, CliError> read_utf8_file(const std::filesystem::path& path) {
  std::string text = TARNEX_TRY_MAP(tarnex_sys::read_file(path),
                                    [](const tarnex_sys::SysError& error) { return CliError::io(error.code()); });
  if (!tarnex_base::text::is_valid_utf8(text)) return tarnex::Err(CliError::io("stream did not contain valid UTF-8"));
  return text;
}

tarnex::Result<void, CliError> execute_local_run(const RunCommand& command, std::ostream& out, std::ostream& err) {
  if (command.command.empty()) return tarnex::Err(CliError::empty_command());
  // Always the fixed limits of run_command: --timeout-seconds belongs to remote jobs.
  std::vector<std::string> args(command.command.begin() + 1, command.command.end());
  auto output = tarnex_runner::run_command(command.command.front(), std::move(args));
  if (!output) return tarnex::Err(CliError::io(output.error().message()));
  if (command.selector.has_value()) out << "selector: " << *command.selector << '\n';
  out << tarnex_core::redaction::redact_secret(output->stdout);
  out.flush();
  err << tarnex_core::redaction::redact_secret(output->stderr);
  err.flush();
  out << "exit_code=" << output->exit_code << '\n';
  out.flush();
  return {};
}

namespace {

void print_document(tarnex_json::Value document, const std::optional<std::string>& agent, std::ostream& out) {
  document.set("agent", agent.value_or("local"));
  out << tarnex_json::write_pretty(document, tarnex_json::KeyOrder::SortedByBytes) << '\n';
  out.flush();
}

}  // namespace

tarnex::Result<void, CliError> execute_facts(const FactsCommand& command, std::ostream& out, std::ostream&) {
  print_document(collect_local_facts(), command.agent, out);
  return {};
}

tarnex::Result<void, CliError> execute_metrics(const MetricsCommand& command, std::ostream& out, std::ostream&) {
  print_document(collect_local_metrics(), command.agent, out);
  return {};
}

tarnex::Result<void, CliError> execute_drift_check(const DriftSubcommand::Check& command, std::ostream& out,
                                                   std::ostream&) {
  if (!command.policy.has_value()) return tarnex::Err(CliError::drift_policy_missing());
  const std::string document = TARNEX_TRY(read_utf8_file(*command.policy));
  auto policy = tarnex_domain::policy::parse_policy_document(document);
  if (!policy) return tarnex::Err(CliError::http("invalid policy: " + policy.error().message()));
  tarnex_runner::LocalDriftProbe probe;
  const auto report = tarnex_runner::evaluate_policy_drift(*policy, probe);
  out << "status=" << report.status.as_str() << '\n'
      << "policy=" << report.policy_name << '\n'
      << "expected=" << report.expected << '\n'
      << "actual=" << report.actual << '\n';
  out.flush();
  return {};
}

tarnex::Result<void, CliError> execute_apply(const ApplyCommand& command, std::ostream& out, std::ostream&) {
  const std::string document = TARNEX_TRY(read_utf8_file(command.file));
  auto runbook = tarnex_domain::runbook::parse_runbook_document(document);
  if (!runbook) return tarnex::Err(CliError::http("invalid runbook: " + runbook.error().message()));
  // Validation only, so the package manager is fixed rather than detected on this machine.
  auto plan = tarnex_runner::build_runbook_execution_plan(*runbook, tarnex_runner::PackageManager::Apt);
  if (!plan) return tarnex::Err(CliError::http("invalid runbook primitive: " + plan.error().message()));
  out << "runbook valid: " << runbook->name << '\n'
      << "task_count=" << runbook->tasks.size() << '\n'
      << "execution_plan_steps=" << plan->steps.size() << '\n'
      << "execution=not_started\n"
      << "note=runbook validation only; execution must use signed task dispatch\n";
  out.flush();
  return {};
}

}  // namespace tarnex_cli
