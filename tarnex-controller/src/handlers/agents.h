#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/controller/identity.h"
#include "tarnex/domain/agent.h"
#include "tarnex/store/sqlite_store.h"

// Enrollment and the agent inventory. Each route comes in parts: what needs no store (reading and
// checking the request) and what writes the answer's text run on the connection's thread; the
// store part in between only reads and writes the store. A store part returns what it read,
// none where the route answers "not found" or null, or the error that the router maps to a
// status.
namespace tarnex_controller {

// POST /api/agents/enroll. The request is read and its key checked without the store; the store
// part counts the token use before the agent's values are validated and saved, so a request
// refused after that point has used it.
tarnex::Result<EnrollAgentRequest, ControllerError> check_enroll_request(std::string_view body);
tarnex::Result<EnrollAgentResponse, ControllerError> enroll_agent(
    const EnrollAgentRequest& request, tarnex_store::SqliteStore& store, const ControllerIdentity& identity,
    tarnex_base::time::TimePoint now);

// GET /api/agents: marks stale agents offline and reads every agent with its latest facts; the
// text shows each agent's age at `now`.
tarnex::Result<std::vector<tarnex_store::AgentWithLatestFacts>, ControllerError> read_agents(
    tarnex_store::SqliteStore& store, tarnex_base::time::TimePoint now);
std::string agents_text(const std::vector<tarnex_store::AgentWithLatestFacts>& agents,
                        tarnex_base::time::TimePoint now);

// The latest facts and metrics snapshots; their bodies are parsed when the text is written.
tarnex::Result<std::optional<tarnex_store::FactsSnapshotRecord>, ControllerError> read_latest_facts(
    std::string_view agent_id, tarnex_store::SqliteStore& store);
tarnex::Result<std::optional<tarnex_store::FactsSnapshotRecord>, ControllerError> read_latest_metrics(
    std::string_view agent_id, tarnex_store::SqliteStore& store);
tarnex::Result<std::optional<std::string>, ControllerError> snapshot_text(
    const std::optional<tarnex_store::FactsSnapshotRecord>& snapshot);

tarnex::Result<std::optional<tarnex_store::DriftReportRecord>, ControllerError> read_latest_drift_report(
    std::string_view agent_id, tarnex_store::SqliteStore& store);
std::optional<std::string> drift_report_text(const std::optional<tarnex_store::DriftReportRecord>& found);

// POST /api/agents/{id}/revoke-key and PATCH /api/agents/{id}/labels: the changed agent with its
// latest facts, none for an unknown id; agent_text writes it. The labels are read and checked
// without the store.
tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> revoke_agent_key(
    std::string_view agent_id, tarnex_store::SqliteStore& store,
    tarnex_base::time::TimePoint now);
tarnex::Result<std::vector<tarnex_domain::agent::AgentLabel>, ControllerError> check_labels_request(
    std::string_view body);
tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> update_agent_labels(
    std::string_view agent_id, std::vector<tarnex_domain::agent::AgentLabel> labels, tarnex_store::SqliteStore& store,
    tarnex_base::time::TimePoint now);

}  // namespace tarnex_controller
