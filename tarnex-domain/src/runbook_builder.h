#pragma once

// The runbook reader's scratch types: the parameters of the task being read and how they
// become a task. Private to the domain; its tests reach them through the src/ include path.

#include <tarnex/base/result.h>
#include <tarnex/domain/runbook.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnex_domain::runbook {

using Params = std::map<std::string, std::string>;

// The value of key when it is present and non-empty, else MissingField(label).
tarnex::Result<std::string, RunbookParseError> required_field(const Params& params,
                                                              std::string_view key,
                                                              std::string_view label);

// Scratch record of the task being read.
struct TaskBuilder {
  std::string id;
  std::optional<std::string> kind;
  Params params;

  tarnex::Result<RunbookTask, RunbookParseError> build() const;
};

}  // namespace tarnex_domain::runbook
