#include "codec.h"

#include <limits>

#include "tarnex/base/text.h"
#include "tarnex/base/time.h"
#include "tarnex/json/record.h"

namespace tarnex_store {

namespace agent = tarnex_domain::agent;
namespace audit = tarnex_domain::audit;

std::string encode_labels(const std::vector<agent::AgentLabel>& labels) {
  std::string out;
  for (const auto& label : labels) {
    if (!out.empty()) out += '\n';
    out += label.key;
    out += '=';
    out += label.value;
  }
  return out;
}

tarnex::Result<std::vector<agent::AgentLabel>, StoreError> decode_labels(std::string_view text) {
  std::vector<agent::AgentLabel> labels;
  for (const std::string_view line :
       tarnex_base::text::split_lines(text, tarnex_base::text::FinalCarriageReturn::Dropped)) {
    if (tarnex_base::text::is_blank(line)) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return tarnex::Err(StoreError::domain("invalid label storage: " + std::string(line)));
    }
    labels.push_back(TARNEX_TRY_MAP(
        agent::AgentLabel::new_(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))),
        from_agent_error));
  }
  return labels;
}

audit::AuditValue decode_audit_value(std::string_view kind, std::string text) {
  return audit::AuditValue::from_stored(kind, std::move(text)).value_or(audit::AuditValue::redacted());
}

tarnex::Result<std::vector<std::string>, StoreError> parse_command_args(std::string_view text) {
  auto parsed = tarnex_json::from_text<std::vector<std::string>>(text);
  if (!parsed) return tarnex::Err(StoreError::domain(parsed.error().display()));
  return std::move(parsed).value();
}

std::string write_command_args(const std::vector<std::string>& args) {
  return tarnex_json::to_text(args);
}

std::int64_t to_db_seconds(std::chrono::system_clock::time_point tp) {
  const std::int64_t seconds = tarnex_base::time::epoch_seconds(tp);
  return seconds < 0 ? 0 : seconds;
}

std::chrono::system_clock::time_point from_db_seconds(std::int64_t v) {
  return tarnex_base::time::from_epoch_seconds(v < 0 ? 0 : v);
}

std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return v > static_cast<std::int64_t>(kMax) ? kMax : static_cast<std::uint32_t>(v);
}

std::uint64_t clamp_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace tarnex_store
