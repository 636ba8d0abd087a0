#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/time.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/domain/agent.h"
#include "tarnex/domain/audit.h"
#include "tarnex/store/sqlite_store.h"

// How the inventory and the audit log are shown through the API.
namespace tarnex_controller {

// hostname, os and arch of a facts snapshot: each only when the body is a JSON object and the
// member is a string.
struct AgentFactsSummary {
  std::optional<std::string> hostname;
  std::optional<std::string> os;
  std::optional<std::string> arch;
};

AgentFactsSummary facts_summary(std::string_view body);

// The API view of one agent. A disabled agent shows "offline" with `revoked` true.
AgentResponse agent_response(const tarnex_domain::agent::Agent& agent, const AgentFactsSummary& facts,
                             tarnex_base::time::TimePoint now);

// agent_response with the summary of the facts body read beside the agent.
AgentResponse agent_response_with_facts(const tarnex_store::AgentWithLatestFacts& found,
                                        tarnex_base::time::TimePoint now);

// The agent's JSON text with its age at `now`; none when there is no agent.
std::optional<std::string> agent_text(const std::optional<tarnex_store::AgentWithLatestFacts>& found,
                                      tarnex_base::time::TimePoint now);

AuditEventResponse audit_event_to_response(const tarnex_domain::audit::AuditEvent& event);

// The compact JSON array of the events, in the order given, without a line end.
std::string audit_events_text(const std::vector<tarnex_domain::audit::AuditEvent>& events);

}  // namespace tarnex_controller
