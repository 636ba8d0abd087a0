#include "tarnex/cli/execute.h"

#include <iostream>
#include <type_traits>

#include "tarnex/cli/agent_commands.h"
#include "tarnex/cli/demo.h"
#include "tarnex/cli/local_commands.h"
#include "tarnex/cli/operator_commands.h"
#include "tarnex/cli/remote_run.h"
#include "tarnex/cli/service.h"

namespace tarnex_cli {
namespace {

using Outcome = tarnex::Result<void, CliError>;

template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};
template <class... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

DryRun dry_run_of(bool flag) { return flag ? DryRun::Yes : DryRun::No; }

Outcome execute_controller(ControllerSubcommand command, std::ostream& out) {
  constexpr ServiceRole role = ServiceRole::Controller;
  return std::visit(Overloaded{
                        [&](const ControllerSubcommand::Init& c) { return execute_controller_init(c, out); },
                        [](const ControllerSubcommand::Start& c) { return execute_controller_start(c); },
                        [&](const ControllerSubcommand::InstallService& c) -> Outcome {
                          return install_systemd_service(role, c, out);
                        },
                        [&](const ControllerSubcommand::StartService& c) -> Outcome {
                          return start_systemd_service(role, dry_run_of(c.dry_run), out);
                        },
                        [&](const ControllerSubcommand::UninstallService& c) -> Outcome {
                          return uninstall_systemd_service(role, dry_run_of(c.dry_run), out);
                        },
                    },
                    command.value);
}

Outcome execute_agent(AgentSubcommand command, std::ostream& out, std::ostream& err) {
  constexpr ServiceRole role = ServiceRole::Agent;
  return std::visit(Overloaded{
                        [&](const AgentSubcommand::Init& c) { return execute_agent_init(c, out, err); },
                        [&](const AgentSubcommand::Start& c) { return execute_agent_start(c, out, err); },
                        [&](const AgentSubcommand::InstallService& c) -> Outcome {
                          return install_systemd_service(role, c, out);
                        },
                        [&](const AgentSubcommand::StartService& c) -> Outcome {
                          return start_systemd_service(role, dry_run_of(c.dry_run), out);
                        },
                        [&](const AgentSubcommand::UninstallService& c) -> Outcome {
                          return uninstall_systemd_service(role, dry_run_of(c.dry_run), out);
                        },
                    },
                    command.value);
}

Outcome execute_enroll_token(const EnrollTokenSubcommand& command, std::ostream& out) {
  return std::visit(Overloaded{
                        [&](const EnrollTokenSubcommand::Create& c) { return execute_enroll_token_create(c, out); },
                        [&](const EnrollTokenSubcommand::List& c) { return execute_enroll_token_list(c, out); },
                        [&](const EnrollTokenSubcommand::Revoke& c) { return execute_enroll_token_revoke(c, out); },
                    },
                    command.value);
}

// Both roads refuse an unconfirmed or empty command before anything runs.
Outcome execute_run(const RunCommand& command, std::ostream& out, std::ostream& err) {
  if (!command.confirm_risk) return tarnex::Err(CliError::high_risk_not_confirmed());
  if (command.command.empty()) return tarnex::Err(CliError::empty_command());
  if (!command.controller_url && !command.admin_token) return execute_local_run(command, out, err);
  return execute_remote_run(command, out, err);
}

}  // namespace

Outcome execute(Command command, std::ostream& out, std::ostream& err) {
  return std::visit(
      Overloaded{
          [&](ControllerCommand& c) { return execute_controller(std::move(c.command), out); },
          [&](AgentCommand& c) { return execute_agent(std::move(c.command), out, err); },
          [&](AgentsCommand& c) {
            return execute_agents_list(std::get<AgentsSubcommand::List>(c.command.value), out);
          },
          [&](EnrollTokenCommand& c) { return execute_enroll_token(c.command, out); },
          [&](RunCommand& c) { return execute_run(c, out, err); },
          [&](FactsCommand& c) { return execute_facts(c, out, err); },
          [&](MetricsCommand& c) { return execute_metrics(c, out, err); },
          [&](LogsCommand& c) { return execute_logs(c, out, err); },
          [&](DriftCommand& c) { return execute_drift_check(std::get<DriftSubcommand::Check>(c.command.value), out, err); },
          [&](ApplyCommand& c) { return execute_apply(c, out, err); },
          [&](RetentionCommand& c) {
            return execute_retention_cleanup(std::get<RetentionSubcommand::Cleanup>(c.command.value), out);
          },
          [&](DemoCommand& c) { return execute_demo(c, out, err); },
      },
      command);
}

Outcome execute(Command command) { return execute(std::move(command), std::cout, std::cerr); }

}  // namespace tarnex_cli
