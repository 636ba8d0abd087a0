#include "tarnex/runner/drift.h"


#include <cerrno>
#include <chrono>
#include <vector>

#include "file_digest.h"
#include "tarnex/base/text.h"
#include "tarnex/runner/command.h"
#include "tarnex/runner/primitives.h"
#include "tarnex/sys/files.h"
#include "tarnex/sys/sys_error.h"

namespace tarnex_runner {

using tarnex_domain::policy::DriftReport;
using tarnex_domain::policy::DriftStatus;
using tarnex_domain::policy::Policy;

namespace {

constexpr std::chrono::milliseconds kProbeTimeout = tarnex_domain::policy::kDriftProbeTimeout;
constexpr std::uint64_t kProbeMaxOutputBytes = 1048576;

tarnex::Result<CommandOutput, RunnerError> run_probe(const PrimitiveCommand& command) {
  CommandSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.timeout = kProbeTimeout;
  spec.max_output_bytes = kProbeMaxOutputBytes;
  return run_command_with_spec(std::move(spec));
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += parts[i];
  }
  return joined;
}

}  // namespace

CheckObservation LocalDriftProbe::file_sha256(std::string_view path, std::string_view expected_digest) {
  std::string expected = "file " + std::string(path) + " sha256 " + std::string(expected_digest);
  // Only a missing file (ENOENT) is drift. A directory is unknown with the EISDIR text, and so
  // is a FIFO, device or socket with a text of the same kind: none of them is opened for
  // reading, since one may never end. A path holding NUL is refused with EINVAL before the
  // system sees it.
  auto fd = tarnex_sys::open_regular_read(std::string(path));
  if (!fd.has_value()) {
    if (fd.error().kind() == tarnex_sys::SysError::Kind::NotRegularFile) {
      return {DriftStatus::Unknown, std::move(expected), "Not a regular file"};
    }
    if (fd.error().errnum() == ENOENT) return {DriftStatus::Drifted, std::move(expected), "missing"};
    return {DriftStatus::Unknown, std::move(expected), fd.error().os_text()};
  }
  int error = 0;
  std::optional<std::string> digest = sha256_hex_of_fd(fd->get(), error);
  if (!digest.has_value()) return {DriftStatus::Unknown, std::move(expected), tarnex_sys::os_error_text(error)};
  const DriftStatus status = *digest == expected_digest ? DriftStatus::Compliant : DriftStatus::Drifted;
  return {status, std::move(expected), std::move(*digest)};
}

CheckObservation LocalDriftProbe::package_present(std::string_view name) {
  std::string expected = "package " + std::string(name) + " present";
  auto command = package_present_check_command(name);
  if (!command) return {DriftStatus::Unknown, std::move(expected), "invalid package name"};
  auto output = run_probe(*command);
  if (!output) return {DriftStatus::Unknown, std::move(expected), output.error().message()};
  if (output->exit_code == 0) return {DriftStatus::Compliant, std::move(expected), "present"};
  return {DriftStatus::Drifted, std::move(expected), "missing"};
}

CheckObservation LocalDriftProbe::service_running(std::string_view name) {
  std::string expected = "service " + std::string(name) + " running";
  auto command = systemd_service_status_command(name);
  if (!command) return {DriftStatus::Unknown, std::move(expected), "invalid service name"};
  auto output = run_probe(*command);
  if (!output) return {DriftStatus::Unknown, std::move(expected), output.error().message()};
  const std::string state(tarnex_base::text::trim_unicode(output->stdout));
  if (output->exit_code == 0 && state == "active") {
    return {DriftStatus::Compliant, std::move(expected), "active"};
  }
  return {DriftStatus::Drifted, std::move(expected), state};
}

DriftReport evaluate_policy_drift(const Policy& policy, DriftProbe& probe) {
  std::vector<std::string> expected;
  std::vector<std::string> actual;
  bool any_drifted = false;
  bool any_unknown = false;
  for (const auto& check : policy.checks) {
    std::optional<CheckObservation> observation;
    if (const auto* file = check.as_file()) {
      observation = probe.file_sha256(file->path, file->sha256);
    } else if (const auto* package = check.as_package()) {
      observation = package->present
                        ? probe.package_present(package->name)
                        : CheckObservation(DriftStatus::Unknown, "package " + package->name + " absent",
                                           "package absent checks are not supported in MVP");
    } else if (const auto* service = check.as_service()) {
      observation = probe.service_running(service->name);
    }
    if (!observation.has_value()) continue;
    any_drifted = any_drifted || observation->status() == DriftStatus::Drifted;
    any_unknown = any_unknown || observation->status() == DriftStatus::Unknown;
    expected.push_back(observation->expected());
    actual.push_back(observation->actual());
  }
  DriftReport report;
  report.policy_name = policy.name;
  report.expected = join(expected);
  report.actual = join(actual);
  report.status = any_drifted ? DriftStatus::Drifted : any_unknown ? DriftStatus::Unknown : DriftStatus::Compliant;
  return report;
}

}  // namespace tarnex_runner
