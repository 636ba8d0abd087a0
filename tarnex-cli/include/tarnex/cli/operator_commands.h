#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/cli/commands.h"
#include "tarnex/controller/config.h"

// The commands that prepare and run a controller and work on its database in the operator's
// own process. Each writes its result lines to `out` and flushes them.
namespace tarnex_cli {

using tarnex_controller::controller_db_path;

// Creates the controller key pair under <data_dir>/controller/ when neither key file exists,
// otherwise checks the pair and returns the fingerprint of the public key file. The private key
// file is created first and exclusively, so that two racing calls never pair one call's public
// key with the other's private key; when the public key cannot be written the private key made
// here is removed again.
tarnex::Result<std::string, CliError> ensure_controller_identity(const std::filesystem::path& data_dir);

tarnex::Result<void, CliError> execute_controller_init(const ControllerSubcommand::Init& command, std::ostream& out);
// Returns only with an error: a started controller serves until the process is stopped.
tarnex::Result<void, CliError> execute_controller_start(const ControllerSubcommand::Start& command);

tarnex::Result<void, CliError> execute_agents_list(const AgentsSubcommand::List& command, std::ostream& out);
tarnex::Result<void, CliError> execute_enroll_token_create(const EnrollTokenSubcommand::Create& command,
                                                           std::ostream& out);
tarnex::Result<void, CliError> execute_enroll_token_list(const EnrollTokenSubcommand::List& command,
                                                         std::ostream& out);
tarnex::Result<void, CliError> execute_enroll_token_revoke(const EnrollTokenSubcommand::Revoke& command,
                                                           std::ostream& out);
tarnex::Result<void, CliError> execute_retention_cleanup(const RetentionSubcommand::Cleanup& command,
                                                         std::ostream& out);

}  // namespace tarnex_cli
