#include "tarnex/cli/service.h"

#include <string_view>
#include <system_error>

#include "tarnex/cli/control_chars.h"

namespace tarnex_cli {
namespace {

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool only(std::string_view text, std::string_view extra) {
  for (char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (!is_ascii_alnum(code) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

struct UnitNames {
  const char* unit;
  const char* description;
  const char* arguments;
};

UnitNames names_of(ServiceRole role) {
  switch (role) {
    case ServiceRole::Agent:
      return {"corvath-tarnex-agent.service", "Corvath Tarnex Agent", "agent start --data-dir "};
    case ServiceRole::Controller:
      return {"corvath-tarnex-controller.service", "Corvath Tarnex Controller", "controller start --data-dir "};
  }
  return {"", "", ""};
}

}  // namespace

const char* service_unit_name(ServiceRole role) { return names_of(role).unit; }

tarnex::Result<std::string, CliError> systemd_arg(const std::filesystem::path& path) {
  const std::string shown = display_path(path);
  if (contains_control_character(shown)) {
    return tarnex::Err(
        CliError::io("service unit path must not contain control characters: " + escape_controls(shown)));
  }
  if (only(shown, "-./:_")) return shown;
  std::string quoted = "\"";
  for (char c : shown) {
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '%': quoted += "%%"; break;
      case '$': quoted += "$$"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string shell_arg(std::string_view text) {
  if (text.empty()) return "''";
  if (only(text, ",-./:=_")) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

tarnex::Result<void, CliError> validate_service_account(const std::optional<std::string>& value) {
  if (!value) return {};
  if (value->empty() || !only(*value, "-._")) return tarnex::Err(CliError::invalid_service_account(*value));
  return {};
}

tarnex::Result<std::string, CliError> render_service_unit(ServiceRole role, const std::filesystem::path& binary,
                                                          const std::filesystem::path& data_dir,
                                                          const std::optional<std::string>& user,
                                                          const std::optional<std::string>& group) {
  if (!binary.is_absolute()) return tarnex::Err(CliError::service_binary_not_absolute(binary));
  for (const auto* account : {&user, &group}) {
    if (auto checked = validate_service_account(*account); !checked) return tarnex::Err(checked.error());
  }
  const UnitNames names = names_of(role);
  const std::string exec = TARNEX_TRY(systemd_arg(binary));
  const std::string dir = TARNEX_TRY(systemd_arg(data_dir));
  std::string unit = std::string("[Unit]\nDescription=") + names.description +
                     "\nAfter=network-online.target\n\n[Service]\nType=simple\nExecStart=" + exec + " " +
                     names.arguments + dir + "\nRestart=on-failure\n";
  if (user) unit += "User=" + *user + "\n";
  if (group) unit += "Group=" + *group + "\n";
  unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

tarnex::Result<void, CliError> start_systemd_service(ServiceRole role, DryRun dry_run, std::ostream& out) {
  if (dry_run == DryRun::No) return tarnex::Err(CliError::systemd_requires_linux());
  out << "systemctl start " << service_unit_name(role) << "\n";
  return {};
}

tarnex::Result<void, CliError> uninstall_systemd_service(ServiceRole role, DryRun dry_run, std::ostream& out) {
  if (dry_run == DryRun::No) return tarnex::Err(CliError::systemd_requires_linux());
  const std::string unit_path = TARNEX_TRY(systemd_arg(std::filesystem::path(kSystemdUnitDir) / service_unit_name(role)));
  out << "systemctl disable --now " << service_unit_name(role) << "\n"
      << "rm " << unit_path << "\n"
      << "systemctl daemon-reload\n";
  return {};
}

tarnex::Result<void, CliError> install_systemd_service(ServiceRole role,
                                                       const ControllerSubcommand::InstallService& command,
                                                       std::ostream& out) {
  std::filesystem::path binary;
  if (command.binary) {
    binary = *command.binary;
  } else {
    std::error_code code;
    binary = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code) return tarnex::Err(CliError::io(code));
  }
  const std::string unit =
      TARNEX_TRY(render_service_unit(role, binary, command.data_dir, command.user, command.group));
  if (!command.dry_run) return tarnex::Err(CliError::systemd_requires_linux());
  out << unit;
  return {};
}

}  // namespace tarnex_cli
