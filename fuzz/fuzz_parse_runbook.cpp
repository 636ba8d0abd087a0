// Parses arbitrary text as a runbook document. A runbook that parses has a name, at least one
// task, and only file destinations that are absolute and cannot climb out through "..".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnex/base/text.h"
#include "tarnex/domain/runbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto parsed = tarnex_domain::runbook::parse_runbook_document(document);
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  if (tarnex_base::text::is_blank(parsed->name) || parsed->tasks.empty()) std::abort();
  for (const auto& task : parsed->tasks) {
    if (const auto* copy = task.as_file_copy()) {
      const std::string_view dest = copy->dest;
      if (!dest.starts_with('/') || dest == "/" || dest.find("/../") != std::string_view::npos ||
          dest.ends_with("/..")) {
        std::abort();
      }
    }
  }
  return 0;
}
