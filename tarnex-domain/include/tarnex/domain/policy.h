#pragma once

#include <tarnex/base/result.h>
#include <tarnex/domain/selector.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnex_domain::policy {

// Usable as DriftStatus::Drifted, in a switch and with ==. The words travel and are stored.
class DriftStatus {
 public:
  enum Value : std::uint8_t { Compliant, Drifted, Unknown };

  constexpr DriftStatus(Value value) : value_(value) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }    // NOLINT

  std::string_view as_str() const;
  static std::optional<DriftStatus> parse(std::string_view word);

 private:
  Value value_;
};

// What an agent reports after a drift check.
struct DriftReport {
  std::string policy_name;
  std::string expected;  // the checks' expected texts joined by "; "
  std::string actual;    // the observed texts joined by "; "
  DriftStatus status = DriftStatus::Unknown;

  bool operator==(const DriftReport&) const = default;
};

class PolicyParseError {
 public:
  enum class Kind : std::uint8_t {
    MissingField,
    UnsupportedKind,
    UnsupportedCheck,
    UnsupportedServiceState,
    InvalidSelector,
    RemediationRequiresApproval,
  };

  static PolicyParseError missing_field(std::string label);
  static PolicyParseError unsupported_kind(std::string kind);
  static PolicyParseError unsupported_check(std::string kind);
  static PolicyParseError unsupported_service_state(std::string state);
  // Takes the display text of the selector error.
  static PolicyParseError invalid_selector(std::string selector_message);
  static PolicyParseError remediation_requires_approval();

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

  bool operator==(const PolicyParseError&) const = default;

 private:
  PolicyParseError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// One check of a policy. Every variant carries the id written after its "- id:" marker.
class PolicyCheck {
 public:
  struct File {
    std::string id;
    std::string path;
    std::string sha256;  // the expected digest as written
    bool operator==(const File&) const = default;
  };
  struct Package {
    std::string id;
    std::string name;
    bool present = true;
    bool operator==(const Package&) const = default;
  };
  // The expected state is always "running".
  struct Service {
    std::string id;
    std::string name;
    bool operator==(const Service&) const = default;
  };
  using Variant = std::variant<File, Package, Service>;

  PolicyCheck(File check) : value_(std::move(check)) {}        // NOLINT: implicit on purpose
  PolicyCheck(Package check) : value_(std::move(check)) {}     // NOLINT
  PolicyCheck(Service check) : value_(std::move(check)) {}     // NOLINT

  const Variant& variant() const { return value_; }
  const File* as_file() const { return std::get_if<File>(&value_); }
  const Package* as_package() const { return std::get_if<Package>(&value_); }
  const Service* as_service() const { return std::get_if<Service>(&value_); }
  const std::string& id() const;
  // "file", "package" or "service".
  std::string_view kind_str() const;

  bool operator==(const PolicyCheck&) const = default;

 private:
  Variant value_;
};

struct Policy {
  std::string name;
  selector::Selector selector;
  std::vector<PolicyCheck> checks;

  bool operator==(const Policy&) const = default;
};

tarnex::Result<Policy, PolicyParseError> parse_policy_document(std::string_view document);

// How long the agent lets one check's probe run (a package or service query); a drift check may
// stay silent for this long per check.
inline constexpr std::chrono::milliseconds kDriftProbeTimeout{5000};

}  // namespace tarnex_domain::policy
