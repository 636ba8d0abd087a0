#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/cli/commands.h"

// systemd units for running the agent or the controller as a service. This system renders
// the unit and the systemctl lines; it never writes the unit or runs systemctl itself.
namespace tarnex_cli {

enum class ServiceRole { Agent, Controller };
enum class DryRun { No, Yes };

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

// "corvath-tarnex-agent.service" or "corvath-tarnex-controller.service".
const char* service_unit_name(ServiceRole role);

// A path for an ExecStart= line: unchanged when it holds only [A-Za-z0-9-./:_], otherwise in
// double quotes with backslash and quote escaped, and "%" and "$" doubled so that systemd
// does not expand them. Refuses a path holding a control character, which could start a new
// unit line.
tarnex::Result<std::string, CliError> systemd_arg(const std::filesystem::path& path);

// A text for a POSIX shell line: '' when empty, unchanged when it holds only
// [A-Za-z0-9,-./:=_], otherwise in single quotes with each ' written '\''.
std::string shell_arg(std::string_view text);

// Absent is valid; otherwise non-empty and only [A-Za-z0-9._-].
tarnex::Result<void, CliError> validate_service_account(const std::optional<std::string>& value);

// Checks, in this order, that the binary path is absolute, the user and then the group, and
// returns the unit text (every line ends with a line feed).
tarnex::Result<std::string, CliError> render_service_unit(ServiceRole role, const std::filesystem::path& binary,
                                                          const std::filesystem::path& data_dir,
                                                          const std::optional<std::string>& user,
                                                          const std::optional<std::string>& group);

tarnex::Result<void, CliError> start_systemd_service(ServiceRole role, DryRun dry_run, std::ostream& out);
tarnex::Result<void, CliError> uninstall_systemd_service(ServiceRole role, DryRun dry_run, std::ostream& out);

// `install-service`: the binary is --binary or the running executable.
tarnex::Result<void, CliError> install_systemd_service(ServiceRole role,
                                                       const ControllerSubcommand::InstallService& command,
                                                       std::ostream& out);

}  // namespace tarnex_cli
