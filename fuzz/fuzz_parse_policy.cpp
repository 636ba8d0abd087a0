// Parses arbitrary text as a drift policy document. A policy that parses has a name, at least
// one check, and a selector made of labels only (a policy never names a single agent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnex/base/text.h"
#include "tarnex/domain/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto parsed = tarnex_domain::policy::parse_policy_document(document);
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  if (tarnex_base::text::is_blank(parsed->name) || parsed->checks.empty()) std::abort();
  const auto* labels = parsed->selector.as_labels();
  if (labels == nullptr || labels->labels.empty()) std::abort();
  return 0;
}
