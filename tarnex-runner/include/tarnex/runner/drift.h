#pragma once

#include <string>
#include <string_view>

#include "tarnex/domain/policy.h"

namespace tarnex_runner {

// What one check of a policy found on the machine.
class CheckObservation {
 public:
  using DriftStatus = tarnex_domain::policy::DriftStatus;

  CheckObservation(DriftStatus status, std::string expected, std::string actual)
      : status_(status), expected_(std::move(expected)), actual_(std::move(actual)) {}

  DriftStatus status() const { return status_; }
  std::string expected() const { return expected_; }
  std::string actual() const { return actual_; }

 private:
  DriftStatus status_;
  std::string expected_;
  std::string actual_;
};

// How checks are observed; tests give a probe of their own.
class DriftProbe {
 public:
  virtual ~DriftProbe() = default;
  virtual CheckObservation file_sha256(std::string_view path, std::string_view expected_digest) = 0;
  virtual CheckObservation package_present(std::string_view name) = 0;
  virtual CheckObservation service_running(std::string_view name) = 0;
};

// The probe of this machine: files are hashed here, packages and services are asked through
// the package databases and systemctl (found on PATH), each under a 5-second time-out.
class LocalDriftProbe final : public DriftProbe {
 public:
  CheckObservation file_sha256(std::string_view path, std::string_view expected_digest) override;
  CheckObservation package_present(std::string_view name) override;
  CheckObservation service_running(std::string_view name) override;
};

// Observes every check in order and sums them up. Never fails: whatever cannot be observed
// becomes an unknown observation that says why.
tarnex_domain::policy::DriftReport evaluate_policy_drift(const tarnex_domain::policy::Policy& policy,
                                                         DriftProbe& probe);

}  // namespace tarnex_runner
