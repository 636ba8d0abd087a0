#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/domain/agent.h"
#include "tarnex/domain/audit.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/store/store_error.h"

// How the inventory and the audit log are shown through the API, and the two conversions of
// label texts into validated agent labels.
namespace tarnex_controller {

// An agent not seen for this long while online, busy or degraded counts as offline.
inline constexpr std::chrono::seconds kStaleAfter{90};

// hostname, os and arch of a facts snapshot: each only when the body is a JSON object and the
// member is a string.
struct AgentFactsSummary {
  std::optional<std::string> hostname;
  std::optional<std::string> os;
  std::optional<std::string> arch;
};

AgentFactsSummary facts_summary(std::string_view body);

// Stores offline for every online, busy or degraded agent last seen more than 90 seconds before
// `now`, and logs "stale_agents_marked_offline" when any changed.
tarnex::Result<void, ControllerError> mark_stale_agents_offline_for_inventory(
    tarnex_store::SqliteStore& store, tarnex_base::time::TimePoint now = tarnex_base::time::Clock::now());

// The API view of one agent. A disabled agent shows "offline" with `revoked` true.
AgentResponse agent_response(const tarnex_domain::agent::Agent& agent, const AgentFactsSummary& facts,
                             tarnex_base::time::TimePoint now);

// agent_response with the summary of the facts body read beside the agent.
AgentResponse agent_response_with_facts(const tarnex_store::AgentWithLatestFacts& found,
                                        tarnex_base::time::TimePoint now);

// The agent, when there is one, with the body of its latest facts snapshot read from the store.
tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> with_latest_facts(
    const std::optional<tarnex_domain::agent::Agent>& agent, tarnex_store::SqliteStore& store);

// GET /api/agents/{id}: marks stale agents offline and reads the agent with its latest facts;
// none for an unknown id. A blank id is a store domain error.
tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> find_agent(
    std::string_view agent_id, tarnex_store::SqliteStore& store,
    tarnex_base::time::TimePoint now = tarnex_base::time::Clock::now());

// The agent's JSON text with its age at `now`; none when there is no agent.
std::optional<std::string> agent_text(const std::optional<tarnex_store::AgentWithLatestFacts>& found,
                                      tarnex_base::time::TimePoint now);

AuditEventResponse audit_event_to_response(const tarnex_domain::audit::AuditEvent& event);

// The compact JSON array of the events, in the order given, without a line end.
std::string audit_events_text(const std::vector<tarnex_domain::audit::AuditEvent>& events);

// An enrollment token's default labels: "key=value" pieces separated by commas, blank pieces
// skipped, key and value untrimmed. A piece without "=" is Domain("invalid default label,
// expected key=value: {piece}"); a refused label is Domain with the agent error's message.
tarnex::Result<std::vector<tarnex_domain::agent::AgentLabel>, tarnex_store::StoreError> parse_default_labels(
    std::string_view text);

// The labels of a label-update request, in order; the first refused pair is
// ControllerError::Store(Domain) with the agent error's message.
tarnex::Result<std::vector<tarnex_domain::agent::AgentLabel>, ControllerError> labels_from_request(
    const std::vector<AgentLabelResponse>& labels);

}  // namespace tarnex_controller
