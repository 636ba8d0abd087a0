#include "tarnex/runner/primitives.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "tarnex/sys/sys_error.h"

namespace tarnex_runner {

PrimitiveError PrimitiveError::EmptyName() { return {Kind::EmptyName, {}}; }
PrimitiveError PrimitiveError::InvalidPackageName(std::string name) {
  return {Kind::InvalidPackageName, std::move(name)};
}
PrimitiveError PrimitiveError::UnsafeServiceName(std::string name) {
  return {Kind::UnsafeServiceName, std::move(name)};
}
PrimitiveError PrimitiveError::InvalidServiceName(std::string name) {
  return {Kind::InvalidServiceName, std::move(name)};
}
PrimitiveError PrimitiveError::UnsafeFileDestination(std::string destination) {
  return {Kind::UnsafeFileDestination, std::move(destination)};
}
PrimitiveError PrimitiveError::MissingParent(std::string path) {
  return {Kind::MissingParent, std::move(path)};
}
PrimitiveError PrimitiveError::PermissionDenied(std::string path_or_text) {
  return {Kind::PermissionDenied, std::move(path_or_text)};
}
PrimitiveError PrimitiveError::Io(std::string text) { return {Kind::Io, std::move(text)}; }

std::string PrimitiveError::message() const {
  switch (kind_) {
    case Kind::EmptyName:
      return "primitive name cannot be empty";
    case Kind::InvalidPackageName:
      return "invalid package name: " + detail_;
    case Kind::UnsafeServiceName:
      return "unsafe service name: " + detail_;
    case Kind::InvalidServiceName:
      return "invalid service name: " + detail_;
    case Kind::UnsafeFileDestination:
      return "unsafe file destination: " + detail_;
    case Kind::MissingParent:
      return "file destination parent directory is missing: " + detail_;
    case Kind::PermissionDenied:
      return "permission denied: " + detail_;
    case Kind::Io:
      return "primitive io error: " + detail_;
  }
  return {};
}

PrimitiveError primitive_error_from_io(std::string_view path, int errnum) {
  if (errnum == EACCES || errnum == EPERM) {
    return PrimitiveError::PermissionDenied(path.empty() ? tarnex_sys::os_error_text(errnum) : std::string(path));
  }
  return PrimitiveError::Io(tarnex_sys::os_error_text(errnum));
}

std::optional<PackageManager> detect_linux_package_manager_under(std::string_view root) {
  struct Candidate {
    const char* path;
    PackageManager manager;
  };
  static constexpr Candidate kCandidates[] = {
      {"/usr/bin/apt-get", PackageManager::Apt}, {"/bin/apt-get", PackageManager::Apt},
      {"/usr/bin/dnf", PackageManager::Dnf},     {"/bin/dnf", PackageManager::Dnf},
      {"/usr/bin/yum", PackageManager::Yum},     {"/bin/yum", PackageManager::Yum},
      {"/sbin/apk", PackageManager::Apk},        {"/usr/bin/apk", PackageManager::Apk},
  };
  for (const auto& candidate : kCandidates) {
    const std::string path = std::string(root) + candidate.path;
    struct stat info {};
    // stat, not lstat: a symbolic link to the program counts, whatever the file's type.
    if (::stat(path.c_str(), &info) == 0) return candidate.manager;
  }
  return std::nullopt;
}

std::optional<PackageManager> detect_local_linux_package_manager() {
  return detect_linux_package_manager_under("");
}

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool package_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }
bool service_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '@' || c == '_'; }

PrimitiveCommand command(std::string program, std::vector<std::string> args, bool high_risk) {
  return PrimitiveCommand{std::move(program), std::move(args), high_risk};
}

}  // namespace

tarnex::Result<void, PrimitiveError> validate_package_name(std::string_view name) {
  if (name.empty()) return tarnex::Err(PrimitiveError::EmptyName());
  for (const char c : name) {
    if (!package_char(c)) return tarnex::Err(PrimitiveError::InvalidPackageName(std::string(name)));
  }
  if (name.front() == '-') return tarnex::Err(PrimitiveError::InvalidPackageName(std::string(name)));
  return {};
}

tarnex::Result<void, PrimitiveError> validate_service_name(std::string_view name) {
  if (name.empty()) return tarnex::Err(PrimitiveError::UnsafeServiceName(std::string(name)));
  for (const char c : name) {
    if (!service_char(c)) return tarnex::Err(PrimitiveError::UnsafeServiceName(std::string(name)));
  }
  if (name.front() == '-') return tarnex::Err(PrimitiveError::InvalidServiceName(std::string(name)));
  return {};
}

tarnex::Result<PrimitiveCommand, PrimitiveError> package_present_check_command(std::string_view name) {
  if (auto valid = validate_package_name(name); !valid) return tarnex::Err(valid.error());
  const std::string n(name);
  // The one primitive that runs through a shell: the name's character set keeps it a word.
  return command("sh",
                 {"-c", "dpkg -s " + n + " >/dev/null 2>&1 || rpm -q " + n +
                            " >/dev/null 2>&1 || apk info -e " + n + " >/dev/null 2>&1"},
                 false);
}

tarnex::Result<PrimitiveCommand, PrimitiveError> package_install_command(PackageManager manager,
                                                                         std::string_view name) {
  if (auto valid = validate_package_name(name); !valid) return tarnex::Err(valid.error());
  const std::string n(name);
  switch (manager) {
    case PackageManager::Apt:
      return command("apt-get", {"install", "-y", "--no-install-recommends", n}, true);
    case PackageManager::Dnf:
      return command("dnf", {"install", "-y", n}, true);
    case PackageManager::Yum:
      return command("yum", {"install", "-y", n}, true);
    case PackageManager::Apk:
      return command("apk", {"add", n}, true);
  }
  return command("apt-get", {"install", "-y", "--no-install-recommends", n}, true);
}

namespace {

tarnex::Result<PrimitiveCommand, PrimitiveError> systemctl(const char* verb, std::string_view name,
                                                           bool high_risk) {
  if (auto valid = validate_service_name(name); !valid) return tarnex::Err(valid.error());
  return command("systemctl", {verb, std::string(name)}, high_risk);
}

}  // namespace

tarnex::Result<PrimitiveCommand, PrimitiveError> systemd_service_status_command(std::string_view name) {
  return systemctl("is-active", name, false);
}
tarnex::Result<PrimitiveCommand, PrimitiveError> systemd_service_start_command(std::string_view name) {
  return systemctl("start", name, true);
}
tarnex::Result<PrimitiveCommand, PrimitiveError> systemd_service_enable_command(std::string_view name) {
  return systemctl("enable", name, true);
}
tarnex::Result<PrimitiveCommand, PrimitiveError> systemd_service_restart_command(std::string_view name) {
  return systemctl("restart", name, true);
}

}  // namespace tarnex_runner
