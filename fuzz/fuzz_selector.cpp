// Parses arbitrary text as a target selector. A selector that parses must name what it was
// written as: its canonical text parses to the same selector, and a label list is never empty
// (an empty one would match every agent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnex/domain/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnex_domain::selector::Selector;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = Selector::parse(text);
  if (!parsed) {
    if (parsed.error().text() != text) std::abort();
    return 0;
  }
  std::string canonical;
  if (const auto* agent = parsed->as_agent()) {
    canonical = "agent:" + agent->name;
  } else {
    const auto& labels = parsed->as_labels()->labels;
    if (labels.empty()) std::abort();
    for (const auto& label : labels) {
      if (!canonical.empty()) canonical += ',';
      canonical += label.key + "=" + label.value;
    }
  }
  auto again = Selector::parse(canonical);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
