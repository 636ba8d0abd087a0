#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnex/base/result.h"

namespace tarnex_runner {

enum class PackageManager { Apt, Dnf, Yum, Apk };

struct PrimitiveCommand {
  std::string program;
  std::vector<std::string> args;
  bool high_risk = false;

  bool operator==(const PrimitiveCommand&) const = default;
};

struct RunbookExecutionAction {
  using Command = PrimitiveCommand;
  struct CopyFile {
    std::string content;
    std::string destination;
    // Permission bits to give the written file.
    std::optional<std::uint32_t> mode;

    bool operator==(const CopyFile&) const = default;
  };

  std::variant<Command, CopyFile> value;

  bool operator==(const RunbookExecutionAction&) const = default;
};

struct FileCopyResult {
  bool changed = false;
  bool atomic = false;
  std::uint64_t bytes = 0;
  std::string summary;
};

class PrimitiveError {
 public:
  enum class Kind {
    EmptyName,
    InvalidPackageName,
    UnsafeServiceName,
    InvalidServiceName,
    UnsafeFileDestination,
    MissingParent,
    PermissionDenied,
    Io,
  };

  static PrimitiveError EmptyName();
  static PrimitiveError InvalidPackageName(std::string name);
  static PrimitiveError UnsafeServiceName(std::string name);
  static PrimitiveError InvalidServiceName(std::string name);
  static PrimitiveError UnsafeFileDestination(std::string destination);
  static PrimitiveError MissingParent(std::string path);
  static PrimitiveError PermissionDenied(std::string path_or_text);
  static PrimitiveError Io(std::string text);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

  bool operator==(const PrimitiveError&) const = default;

 private:
  PrimitiveError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// The package manager whose program exists first in the fixed search order (apt-get, dnf,
// yum, apk), or nothing.
std::optional<PackageManager> detect_local_linux_package_manager();
// The same search below `root` (the paths are appended to it); for tests.
std::optional<PackageManager> detect_linux_package_manager_under(std::string_view root);

// Names reach package managers and systemctl as arguments, so besides the allowed
// characters a name may not begin with "-", where it would be read as an option.
tarnex::Result<void, PrimitiveError> validate_package_name(std::string_view name);
tarnex::Result<void, PrimitiveError> validate_service_name(std::string_view name);

tarnex::Result<PrimitiveCommand, PrimitiveError> package_present_check_command(std::string_view name);
tarnex::Result<PrimitiveCommand, PrimitiveError> package_install_command(PackageManager manager,
                                                                         std::string_view name);
tarnex::Result<PrimitiveCommand, PrimitiveError> systemd_service_status_command(std::string_view name);
tarnex::Result<PrimitiveCommand, PrimitiveError> systemd_service_start_command(std::string_view name);
tarnex::Result<PrimitiveCommand, PrimitiveError> systemd_service_enable_command(std::string_view name);
tarnex::Result<PrimitiveCommand, PrimitiveError> systemd_service_restart_command(std::string_view name);

// Writes the content to the destination through a fresh temporary file in the same
// directory and a rename, so readers see the old or the new file, never a partial one. An
// identical regular file is left untouched (its mode too).
tarnex::Result<FileCopyResult, PrimitiveError> copy_file_atomic(const RunbookExecutionAction::CopyFile& copy);

// EACCES and EPERM become PermissionDenied with the path (or the error text when the path is
// empty); any other errno becomes Io with the operating system's text.
PrimitiveError primitive_error_from_io(std::string_view path, int errnum);

}  // namespace tarnex_runner
