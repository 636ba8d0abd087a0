#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/domain/agent.h"
#include "tarnex/store/sqlite_store.h"

// The inventory's reads: an agent with its latest facts, after the stale agents are marked
// offline. They run on the store's thread with its lock held.
namespace tarnex_controller {

// An agent not seen for this long while online, busy or degraded counts as offline.
inline constexpr std::chrono::seconds kStaleAfter{90};

// Stores offline for every online, busy or degraded agent last seen more than 90 seconds before
// `now`, and logs "stale_agents_marked_offline" when any changed.
tarnex::Result<void, ControllerError> mark_stale_agents_offline_for_inventory(
    tarnex_store::SqliteStore& store, tarnex_base::time::TimePoint now);

// The agent, when there is one, with the body of its latest facts snapshot read from the store.
tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> with_latest_facts(
    const std::optional<tarnex_domain::agent::Agent>& agent, tarnex_store::SqliteStore& store);

// GET /api/agents/{id}: marks stale agents offline and reads the agent with its latest facts;
// none for an unknown id. A blank id is a store domain error.
tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> find_agent(
    std::string_view agent_id, tarnex_store::SqliteStore& store,
    tarnex_base::time::TimePoint now);

}  // namespace tarnex_controller
