#include "session/data_limits.h"

#include <initializer_list>
#include <utility>

#include "session/agent_session.h"
#include "tarnex/json/reader.h"
#include "tarnex/json/writer.h"

namespace tarnex_controller {

namespace {

namespace wire = tarnex_protocol;
using Outcome = DataCheck::Outcome;

DataCheck refused(std::string_view action) { return DataCheck{Outcome::Refuse, action, false}; }

// The message's texts as the controller would write them: each within the member bound, all
// together within the message bound. The envelope's texts count towards the whole.
bool report_within_bounds(const wire::WireMessage& message, std::initializer_list<std::string_view> members) {
  std::size_t total = tarnex_json::string_size(message.message_id) + tarnex_json::string_size(message.correlation_id) +
                      (message.agent_id ? tarnex_json::string_size(*message.agent_id) : 0);
  for (const std::string_view member : members) {
    const std::size_t size = tarnex_json::string_size(member);
    if (size > kMaxReportTextBytes) return false;
    total += size;
  }
  return total <= kMaxReportMessageBytes;
}

// The first member `key` of an object read from `map`; the rest of the object is skipped.
template <class OnValue>
tarnex_json::Status find_member(tarnex_json::TextSource::MapAccess& map, std::string_view key, OnValue on_value) {
  bool found = false;
  std::string_view name;
  while (TARNEX_TRY(map.next_key(name))) {
    if (found || name != key) {
      TARNEX_TRY(map.skip_value());
      continue;
    }
    found = true;
    TARNEX_TRY(map.read_value(on_value));
  }
  return {};
}

// Whether a body already known to be JSON has the member "degraded" holding an object whose
// member "status" is true; the first member of each name counts, as in the tree the reader
// builds. Read in place: no tree of the body is built.
bool reports_degraded(std::string_view body) {
  using tarnex_json::Status;
  using tarnex_json::TextSource;
  bool degraded = false;
  const auto no_array = [](TextSource::SeqAccess&) -> Status { return tarnex_json::Status(); };
  const auto status_is_true = [&](TextSource& s) -> Status {
    std::string_view text;
    TARNEX_TRY(s.skip_text(text));
    degraded = text == "true";
    return {};
  };
  const auto in_degraded = [&](TextSource& s) -> Status {
    return s.read_container(
        tarnex_json::Expected("an object"),
        [&](TextSource::MapAccess& map) { return find_member(map, "status", status_is_true); }, no_array);
  };
  TextSource source(body);
  const auto read = source.read_container(
      tarnex_json::Expected("an object"),
      [&](TextSource::MapAccess& map) { return find_member(map, "degraded", in_degraded); }, no_array);
  return read.has_value() && degraded;
}

DataCheck check_snapshot(std::string_view body, bool facts) {
  if (body.size() > kMaxSnapshotBytes) return refused("websocket_snapshot_too_large");
  // A body that its own reader cannot read back (GET .../facts/latest) is not stored.
  if (!tarnex_json::check(body)) return refused("websocket_snapshot_invalid_json");
  return DataCheck{Outcome::Store, {}, facts && reports_degraded(body)};
}

}  // namespace

AgentDataBudget::Verdict AgentDataBudget::admit(std::string_view agent_id, std::uint64_t bytes,
                                                Clock::time_point now) {
  std::lock_guard<std::mutex> held(mutex_);
  auto window = window_for(agent_id, now);
  if (window == windows_.end()) return Verdict::Store;
  if (bytes <= kBytesPerMinute - window->second.bytes) {
    window->second.bytes += bytes;
    return Verdict::Store;
  }
  return std::exchange(window->second.reported, true) ? Verdict::Drop : Verdict::Refuse;
}

std::size_t AgentDataBudget::tracked() {
  std::lock_guard<std::mutex> held(mutex_);
  return windows_.size();
}

std::map<std::string, AgentDataBudget::Window, std::less<>>::iterator AgentDataBudget::window_for(
    std::string_view agent_id, Clock::time_point now) {
  auto it = windows_.find(agent_id);
  if (it != windows_.end()) {
    if (now - it->second.start >= kWindow) it->second = Window{now, 0, false};
    return it;
  }
  // A full table is swept of ended windows at most once a second.
  if (windows_.size() >= kMaxAgents && (!last_sweep_ || now - *last_sweep_ >= std::chrono::seconds(1))) {
    last_sweep_ = now;
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
  }
  if (windows_.size() >= kMaxAgents) return windows_.end();
  return windows_.emplace(std::string(agent_id), Window{now, 0, false}).first;
}

DataCheck check_agent_data(const wire::WireMessage& message, std::string_view agent_id, AgentDataBudget& budget,
                           AgentDataBudget::Clock::time_point now) {
  const wire::WirePayload& payload = message.payload;
  DataCheck checked;
  std::uint64_t bytes = 0;
  if (const auto* facts = payload.get_if<wire::WirePayload::FactsSnapshot>()) {
    if (facts->agent_id != agent_id) return checked;
    checked = check_snapshot(facts->body, true);
    bytes = facts->body.size();
  } else if (const auto* metrics = payload.get_if<wire::WirePayload::MetricsSnapshot>()) {
    if (metrics->agent_id != agent_id) return checked;
    checked = check_snapshot(metrics->body, false);
    bytes = metrics->body.size();
  } else if (const auto* report = payload.get_if<wire::WirePayload::DriftReport>()) {
    if (report->agent_id != agent_id) return checked;
    if (!report_within_bounds(message, {report->agent_id, report->status, report->expected, report->actual})) {
      return refused("websocket_message_too_large");
    }
    bytes = report->expected.size() + report->actual.size();
  } else if (const auto* event = payload.get_if<wire::WirePayload::SecurityEvent>()) {
    if (event->agent_id != agent_id) return checked;
    if (!report_within_bounds(message, {event->agent_id, event->action, event->detail})) {
      return refused("websocket_message_too_large");
    }
    bytes = event->action.size() + event->detail.size();
  } else {
    return checked;
  }
  if (checked.outcome != Outcome::Store) return checked;
  switch (budget.admit(agent_id, bytes, now)) {
    case AgentDataBudget::Verdict::Store:
      return checked;
    case AgentDataBudget::Verdict::Refuse:
      return refused("websocket_data_budget_exceeded");
    case AgentDataBudget::Verdict::Drop:
      return DataCheck{Outcome::Drop, {}, false};
  }
  return checked;
}

}  // namespace tarnex_controller
