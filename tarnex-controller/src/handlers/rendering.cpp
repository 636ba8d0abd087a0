#include "handlers/rendering.h"

#include "tarnex/json/reader.h"
#include "tarnex/json/record.h"

namespace tarnex_controller {

namespace {

namespace agent = tarnex_domain::agent;
namespace time = tarnex_base::time;

// Reads the members of a facts object: every value is checked as a full read would check it,
// but only the three shown strings are kept. The first member of a name decides its field, as
// a lookup in the parsed object would.
tarnex_json::Status read_summary(tarnex_json::TextSource::MapAccess& members, AgentFactsSummary& summary) {
  constexpr std::string_view kNames[] = {"hostname", "os", "arch"};
  std::optional<std::string>* const fields[] = {&summary.hostname, &summary.os, &summary.arch};
  bool decided[] = {false, false, false};
  std::string_view key;
  while (TARNEX_TRY(members.next_key(key))) {
    std::size_t slot = 0;
    while (slot < std::size(kNames) && kNames[slot] != key) ++slot;
    std::string_view text;
    TARNEX_TRY(members.buffer_value(text));
    if (slot == std::size(kNames) || decided[slot]) continue;
    decided[slot] = true;
    if (text.front() == '"') *fields[slot] = TARNEX_TRY(tarnex_json::from_text<std::string>(text));
  }
  return {};
}

std::string_view shown_status(agent::AgentStatus status) {
  return status == agent::AgentStatus::Disabled ? std::string_view("offline") : status.as_str();
}

}  // namespace

AgentFactsSummary facts_summary(std::string_view body) {
  // A body that is not one well-formed JSON object shows nothing, so an array stops the reading
  // as a fault would.
  tarnex_json::TextSource source(body);
  AgentFactsSummary summary;
  const auto read = source.read_container(
      "facts object", [&](tarnex_json::TextSource::MapAccess& members) { return read_summary(members, summary); },
      [](tarnex_json::TextSource::SeqAccess&) -> tarnex_json::Status {
        return tarnex::Err(tarnex_json::Error::unplaced("facts are not an object"));
      });
  if (!read || !source.finish()) return {};
  return summary;
}

AgentResponse agent_response(const agent::Agent& a, const AgentFactsSummary& facts, time::TimePoint now) {
  AgentResponse out;
  out.id = a.id.as_str();
  out.name = a.name.as_str();
  out.status = std::string(shown_status(a.status));
  out.revoked = a.status == agent::AgentStatus::Disabled;
  out.fingerprint = a.identity.fingerprint;
  out.labels.reserve(a.labels.size());
  for (const auto& label : a.labels) out.labels.push_back(AgentLabelResponse{label.key, label.value});
  if (a.last_seen_at) {
    out.last_seen_at_ms = time::epoch_millis(*a.last_seen_at);
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *a.last_seen_at);
    out.last_seen_age_seconds = age.count() > 0 ? static_cast<std::uint64_t>(age.count()) : 0;
  }
  out.hostname = facts.hostname;
  out.os = facts.os;
  out.arch = facts.arch;
  return out;
}

AgentResponse agent_response_with_facts(const tarnex_store::AgentWithLatestFacts& found, time::TimePoint now) {
  const AgentFactsSummary facts =
      found.latest_facts_body ? facts_summary(*found.latest_facts_body) : AgentFactsSummary{};
  return agent_response(found.agent, facts, now);
}

std::optional<std::string> agent_text(const std::optional<tarnex_store::AgentWithLatestFacts>& found,
                                      time::TimePoint now) {
  if (!found) return std::nullopt;
  return write_api_record(agent_response_with_facts(*found, now));
}

AuditEventResponse audit_event_to_response(const tarnex_domain::audit::AuditEvent& event) {
  using Kind = tarnex_domain::audit::AuditValue::Kind;
  const bool plain = event.value.kind() == Kind::Plain;
  return AuditEventResponse{std::string(event.category.as_str()),
                            event.action,
                            event.actor,
                            event.target,
                            std::string(event.value.kind_str()),
                            plain ? event.value.text() : std::string(event.value.kind_str()),
                            time::epoch_millis(event.occurred_at)};
}

std::string audit_events_text(const std::vector<tarnex_domain::audit::AuditEvent>& events) {
  // One event's response at a time: a copy of every event beside the text would double what
  // the answer holds at its largest.
  std::string text = "[";
  for (const auto& event : events) {
    if (text.size() > 1) text += ',';
    text += tarnex_json::to_text(audit_event_to_response(event));
  }
  text += ']';
  return text;
}

}  // namespace tarnex_controller
