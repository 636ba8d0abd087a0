#pragma once

// The policy reader's scratch types: the parameters of the check being read and how they
// become a check. Private to the domain; its tests reach them through the src/ include path.

#include <tarnex/base/result.h>
#include <tarnex/domain/policy.h>

#include <map>
#include <optional>
#include <string>

namespace tarnex_domain::policy {

using Params = std::map<std::string, std::string>;

// Scratch record of the check being read.
struct CheckBuilder {
  std::string id;
  std::optional<std::string> kind;
  Params params;

  tarnex::Result<PolicyCheck, PolicyParseError> build() const;
};

}  // namespace tarnex_domain::policy
