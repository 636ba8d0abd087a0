#pragma once

#include <tarnex/base/result.h>
#include <tarnex/domain/selector.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnex_domain::runbook {

class RunbookParseError {
 public:
  enum class Kind : std::uint8_t {
    MissingField,
    UnsupportedKind,
    UnknownTopLevelField,
    UnsupportedTask,
    UnsupportedPackageState,
    UnsupportedServiceState,
    InvalidSelector,
    InvalidYaml,
    UnsafeFileDestination,
  };

  static RunbookParseError missing_field(std::string label);
  static RunbookParseError unsupported_kind(std::string kind);
  static RunbookParseError unknown_top_level_field(std::string key);
  static RunbookParseError unsupported_task(std::string kind);
  static RunbookParseError unsupported_package_state(std::string state);
  static RunbookParseError unsupported_service_state(std::string state);
  // Takes the display text of the selector error.
  static RunbookParseError invalid_selector(std::string selector_message);
  static RunbookParseError invalid_yaml(std::string reason);
  static RunbookParseError unsafe_file_destination(std::string dest);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

  bool operator==(const RunbookParseError&) const = default;

 private:
  RunbookParseError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// One step of a runbook. Every variant carries the id written after its "- id:" marker.
class RunbookTask {
 public:
  struct FileCopy {
    std::string id;
    std::string dest;
    std::string content;
    std::optional<std::string> mode;
    bool operator==(const FileCopy&) const = default;
  };
  // Always means "present".
  struct Package {
    std::string id;
    std::string name;
    bool operator==(const Package&) const = default;
  };
  struct Service {
    std::string id;
    std::string name;
    bool restart = false;  // true for "restarted", false for "started"
    std::optional<bool> enabled;
    bool operator==(const Service&) const = default;
  };
  using Variant = std::variant<FileCopy, Package, Service>;

  RunbookTask(FileCopy task) : value_(std::move(task)) {}  // NOLINT: implicit on purpose
  RunbookTask(Package task) : value_(std::move(task)) {}   // NOLINT
  RunbookTask(Service task) : value_(std::move(task)) {}   // NOLINT

  const Variant& variant() const { return value_; }
  const FileCopy* as_file_copy() const { return std::get_if<FileCopy>(&value_); }
  const Package* as_package() const { return std::get_if<Package>(&value_); }
  const Service* as_service() const { return std::get_if<Service>(&value_); }
  const std::string& id() const;
  // "file.copy", "package" or "service".
  std::string_view kind_str() const;

  bool operator==(const RunbookTask&) const = default;

 private:
  Variant value_;
};

struct Runbook {
  std::string name;
  selector::Selector selector;
  std::vector<RunbookTask> tasks;

  bool operator==(const Runbook&) const = default;
};

tarnex::Result<Runbook, RunbookParseError> parse_runbook_document(std::string_view document);

}  // namespace tarnex_domain::runbook
