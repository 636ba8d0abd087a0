#include "handlers/agents.h"

#include <utility>
#include <vector>

#include "handlers/labels.h"
#include "handlers/rendering.h"
#include "store_parts/agent_reads.h"
#include "store_parts/audit_writes.h"
#include "tarnex/application/agent_use_cases.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/identity.h"
#include "tarnex/json/record.h"
#include "tarnex/store/default_labels.h"
#include "tarnex/store/store_error.h"

namespace tarnex_controller {

namespace {

namespace agent = tarnex_domain::agent;
namespace identity_ns = tarnex_core::identity;
using tarnex_store::StoreError;

ControllerError from_store(StoreError error) { return ControllerError::store(std::move(error)); }
ControllerError from_agent(const agent::AgentError& error) { return from_store(tarnex_store::from_agent_error(error)); }
ControllerError from_identity(const identity_ns::IdentityError& error) { return ControllerError::json(error.message()); }
ControllerError domain(std::string text) { return from_store(StoreError::domain(std::move(text))); }

template <class T>
tarnex::Result<T, ControllerError> read_body(std::string_view body) {
  return TARNEX_TRY_MAP(read_api_record<T>(body),
                        [](const tarnex_json::Error& error) { return ControllerError::json(error.display()); });
}

// The key must be 64 hex digits and a usable Ed25519 point: an off-curve or small-order key
// would let any signature pass the session's challenge. Checked before the token is spent.
tarnex::Result<std::string, ControllerError> fingerprint_of_acceptable_key(std::string_view public_key) {
  const auto bytes = TARNEX_TRY_MAP(identity_ns::hex_decode_exact(public_key), from_identity);
  std::string fingerprint = TARNEX_TRY_MAP(identity_ns::fingerprint_public_key(public_key), from_identity);
  if (!identity_ns::is_acceptable_public_key(bytes)) return tarnex::Err(from_identity(identity_ns::IdentityError::invalid_public_key()));
  return fingerprint;
}

// Default labels first; each request label drops every earlier label of its key and is appended.
tarnex::Result<std::vector<agent::AgentLabel>, ControllerError> merged_labels(
    std::string_view default_labels, const std::vector<EnrollAgentLabel>& requested) {
  auto labels = TARNEX_TRY_MAP(tarnex_store::parse_default_labels(default_labels), from_store);
  for (const auto& pair : requested) {
    agent::apply_label(labels, TARNEX_TRY_MAP(agent::AgentLabel::new_(pair.key, pair.value), from_agent));
  }
  return labels;
}

tarnex::Result<agent::Agent, ControllerError> new_agent(const EnrollAgentRequest& request,
                                                        std::vector<agent::AgentLabel> labels,
                                                        const ControllerIdentity& identity) {
  auto id = TARNEX_TRY_MAP(agent::AgentId::new_(request.agent_id), from_agent);
  auto name = TARNEX_TRY_MAP(agent::AgentName::new_(request.name), from_agent);
  auto key = TARNEX_TRY_MAP(agent::AgentPublicKey::new_(request.public_key), from_agent);
  auto fingerprint = TARNEX_TRY_MAP(agent::AgentFingerprint::new_(request.fingerprint), from_agent);
  const auto controller_key = TARNEX_TRY_MAP(agent::ControllerPublicKey::new_(identity.public_key), from_agent);
  agent::Agent out{std::move(id),
                   std::move(name),
                   agent::AgentIdentity{std::move(key).into_string(), std::move(fingerprint).into_string()},
                   std::move(labels),
                   std::nullopt,
                   std::nullopt,
                   agent::AgentStatus::Pending};
  out.pin_controller(controller_key);
  return out;
}

// The agent use cases' errors: a refused id is a store domain error, everything else a store
// error as it came.
template <class E>
ControllerError from_change_error(const E& error) {
  if (const auto* refused = error.as_agent()) return from_agent(*refused);
  if (const auto* repository = error.as_repository()) return from_store(*repository);
  return from_store(*error.as_audit());
}

}  // namespace

tarnex::Result<EnrollAgentRequest, ControllerError> check_enroll_request(std::string_view body) {
  auto request = TARNEX_TRY(read_body<EnrollAgentRequest>(body));
  const std::string fingerprint = TARNEX_TRY(fingerprint_of_acceptable_key(request.public_key));
  if (fingerprint != request.fingerprint) return tarnex::Err(domain("agent fingerprint does not match public key"));
  // An id the agent could not keep is refused before the token is spent: agent init asks for no
  // longer one, so such a request is nobody's to resume.
  TARNEX_TRY_MAP(agent::check_enrolled_agent_id_length(request.agent_id), from_agent);
  return request;
}

tarnex::Result<EnrollAgentResponse, ControllerError> enroll_agent(const EnrollAgentRequest& request,
                                                                  tarnex_store::SqliteStore& store,
                                                                  const ControllerIdentity& identity,
                                                                  tarnex_base::time::TimePoint now) {
  // An agent init whose answer was lost (killed during the request, a cut connection) sends the
  // same name and key again, possibly with its used-up token or a new one: an unrevoked agent
  // with both is answered as the first time, with its id, its record (labels included) left as
  // it is and no token use spent. Any other clash with a stored id, name or fingerprint stays a
  // duplicate.
  const auto use = TARNEX_TRY_MAP(store.use_enrollment_token_hash(hash_token(request.token), now,
                                                                  {request.name, request.public_key}),
                                  from_store);
  if (use.enrolled_agent_id) return EnrollAgentResponse{*use.enrolled_agent_id, identity.public_key, identity.fingerprint};
  // From here on the token use stays counted, whatever happens next.
  auto labels = TARNEX_TRY(merged_labels(use.token.default_labels, request.labels));
  auto enrolled = TARNEX_TRY(new_agent(request, std::move(labels), identity));
  const std::string agent_id(enrolled.id.as_str());
  TARNEX_TRY_MAP(store.save_agent(std::move(enrolled)), from_store);
  TARNEX_TRY(audit_enrollment_token_used(store, agent_id, use.token.id, now));
  return EnrollAgentResponse{agent_id, identity.public_key, identity.fingerprint};
}

tarnex::Result<std::vector<tarnex_store::AgentWithLatestFacts>, ControllerError> read_agents(
    tarnex_store::SqliteStore& store, tarnex_base::time::TimePoint now) {
  TARNEX_TRY(mark_stale_agents_offline_for_inventory(store, now));
  return TARNEX_TRY_MAP(store.list_agents_with_latest_facts(), from_store);
}

std::string agents_text(const std::vector<tarnex_store::AgentWithLatestFacts>& agents,
                        tarnex_base::time::TimePoint now) {
  std::vector<AgentResponse> responses;
  responses.reserve(agents.size());
  for (const auto& found : agents) responses.push_back(agent_response_with_facts(found, now));
  return write_api_record(responses);
}

tarnex::Result<std::optional<tarnex_store::FactsSnapshotRecord>, ControllerError> read_latest_facts(
    std::string_view agent_id, tarnex_store::SqliteStore& store) {
  return TARNEX_TRY_MAP(store.latest_facts_snapshot(agent_id), from_store);
}

tarnex::Result<std::optional<tarnex_store::FactsSnapshotRecord>, ControllerError> read_latest_metrics(
    std::string_view agent_id, tarnex_store::SqliteStore& store) {
  return TARNEX_TRY_MAP(store.latest_metrics_snapshot(agent_id), from_store);
}

tarnex::Result<std::optional<std::string>, ControllerError> snapshot_text(
    const std::optional<tarnex_store::FactsSnapshotRecord>& snapshot) {
  if (!snapshot) return std::optional<std::string>();
  auto body = TARNEX_TRY_MAP(tarnex_json::from_text<tarnex_json::Value>(snapshot->body),
                             [](const tarnex_json::Error& error) { return ControllerError::json(error.display()); });
  const LatestFactsResponse response{snapshot->agent_id, tarnex_base::time::epoch_millis(snapshot->collected_at),
                                     std::move(body)};
  return std::optional<std::string>(write_api_record(response));
}

tarnex::Result<std::optional<tarnex_store::DriftReportRecord>, ControllerError> read_latest_drift_report(
    std::string_view agent_id, tarnex_store::SqliteStore& store) {
  return TARNEX_TRY_MAP(store.latest_drift_report(agent_id), from_store);
}

std::optional<std::string> drift_report_text(const std::optional<tarnex_store::DriftReportRecord>& found) {
  if (!found) return std::nullopt;
  const LatestDriftReportResponse response{found->agent_id,
                                           tarnex_base::time::epoch_millis(found->checked_at),
                                           found->report.policy_name,
                                           std::string(found->report.status.as_str()),
                                           found->report.expected,
                                           found->report.actual};
  return write_api_record(response);
}

tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> revoke_agent_key(
    std::string_view agent_id, tarnex_store::SqliteStore& store, tarnex_base::time::TimePoint now) {
  auto revoked = tarnex_application::RevokeAgentKey::execute<StoreError, StoreError>(
      store, store, {std::string(agent_id), "admin", now});
  if (!revoked) return tarnex::Err(from_change_error(revoked.error()));
  return with_latest_facts(*revoked, store);
}

tarnex::Result<std::vector<agent::AgentLabel>, ControllerError> check_labels_request(std::string_view body) {
  const auto request = TARNEX_TRY(read_body<UpdateAgentLabelsRequest>(body));
  return labels_from_request(request.labels);
}

tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> update_agent_labels(
    std::string_view agent_id, std::vector<agent::AgentLabel> labels, tarnex_store::SqliteStore& store,
    tarnex_base::time::TimePoint now) {
  auto updated = tarnex_application::UpdateAgentLabels::execute<StoreError, StoreError>(
      store, store, {std::string(agent_id), std::move(labels), "admin", now});
  if (!updated) return tarnex::Err(from_change_error(updated.error()));
  return with_latest_facts(*updated, store);
}

}  // namespace tarnex_controller
