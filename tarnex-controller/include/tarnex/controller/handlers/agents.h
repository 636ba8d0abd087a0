#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/controller/identity.h"
#include "tarnex/store/sqlite_store.h"

// Enrollment and the agent inventory. Each handler returns the JSON text of its answer without
// the line end, none where the route answers "not found" or null, or the error that the router
// maps to a status.
namespace tarnex_controller {

// POST /api/agents/enroll. The token use is counted before the agent's values are validated
// and saved, so a request refused after that point has used it.
tarnex::Result<std::string, ControllerError> enroll_agent(std::string_view body, tarnex_store::SqliteStore& store,
                                                          const ControllerIdentity& identity);

tarnex::Result<std::string, ControllerError> list_agents(tarnex_store::SqliteStore& store);

tarnex::Result<std::optional<std::string>, ControllerError> latest_facts(std::string_view agent_id,
                                                                         tarnex_store::SqliteStore& store);
tarnex::Result<std::optional<std::string>, ControllerError> latest_metrics(std::string_view agent_id,
                                                                           tarnex_store::SqliteStore& store);
tarnex::Result<std::optional<std::string>, ControllerError> latest_drift_report(std::string_view agent_id,
                                                                                tarnex_store::SqliteStore& store);

tarnex::Result<std::optional<std::string>, ControllerError> revoke_agent_key(std::string_view agent_id,
                                                                             tarnex_store::SqliteStore& store);
tarnex::Result<std::optional<std::string>, ControllerError> update_agent_labels(std::string_view agent_id,
                                                                                std::string_view body,
                                                                                tarnex_store::SqliteStore& store);

}  // namespace tarnex_controller
