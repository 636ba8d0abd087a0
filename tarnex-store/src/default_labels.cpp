#include "tarnex/store/default_labels.h"

#include <cstddef>
#include <string>

#include "tarnex/base/text.h"

namespace tarnex_store {

namespace agent = tarnex_domain::agent;

tarnex::Result<std::vector<agent::AgentLabel>, StoreError> parse_default_labels(std::string_view text) {
  std::vector<agent::AgentLabel> labels;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (tarnex_base::text::is_blank(piece)) continue;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      return tarnex::Err(StoreError::domain("invalid default label, expected key=value: " + std::string(piece)));
    }
    labels.push_back(TARNEX_TRY_MAP(
        agent::AgentLabel::new_(std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1))),
        from_agent_error));
  }
  return labels;
}

}  // namespace tarnex_store
