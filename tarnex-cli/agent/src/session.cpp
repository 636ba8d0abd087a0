// One session of an enrolled agent: identity fetch and pin check, WebSocket handshake,
// heartbeat and snapshots, then at most one task.

#include "tarnex/cli/agent/session.h"

#include "tarnex/core/id.h"
#include "tarnex/core/identity.h"
#include "tarnex/api/records.h"
#include "tarnex/protocol/codec.h"

namespace tarnex_cli {

namespace {

using tarnex_protocol::WirePayload;

tarnex::Result<std::string, CliError> fetch_verification_key(const ControllerEndpoint& endpoint,
                                                              const LocalAgentConfig& config,
                                                              const AgentSessionOptions& options) {
  const HttpClient client = TARNEX_TRY(http_client(config.tls_ca_cert, options.http_timeout));
  const HttpResponse response = TARNEX_TRY(client.request(endpoint, "GET", "/api/controller/identity", {}, ""));
  if (response.status != 200) return tarnex::Err(CliError::http(http_status_failure_text(response.status)));
  const ControllerIdentityDocument identity = TARNEX_TRY(read_controller_identity(response.body));
  std::string key = identity.controller_signing_public_key.empty() ? identity.controller_public_key
                                                                   : identity.controller_signing_public_key;
  // The pin is on the key itself: the fingerprints the document states prove nothing.
  const std::string computed =
      TARNEX_TRY_MAP(tarnex_core::identity::fingerprint_public_key(key), CliError::identity);
  if (computed != config.controller_fingerprint) {
    return tarnex::Err(CliError::http("controller signing fingerprint changed from " + config.controller_fingerprint +
                                      " to " + computed +
                                      "; explicit re-enroll is required because this may indicate controller key "
                                      "rotation or a security issue"));
  }
  return key;
}

tarnex::Result<void, CliError> authenticate(AgentWsConnection& connection, const LocalAgentConfig& config,
                                            std::string_view correlation_id) {
  TARNEX_TRY(send_agent_message(connection, config, correlation_id,
                                WirePayload::AgentHello{config.agent_id, config.fingerprint}));
  const tarnex_protocol::WireMessage challenge = TARNEX_TRY(read_ws_message(connection));
  const auto* nonce = challenge.payload.get_if<WirePayload::AuthChallenge>();
  if (nonce == nullptr) return tarnex::Err(CliError::http("expected auth challenge"));
  std::string signature =
      TARNEX_TRY_MAP(tarnex_core::identity::sign_challenge(config.private_key, nonce->nonce), CliError::identity);
  TARNEX_TRY(send_agent_message(connection, config, correlation_id,
                                WirePayload::AuthResponse{nonce->nonce, std::move(signature)}));
  const tarnex_protocol::WireMessage accepted = TARNEX_TRY(read_ws_message(connection));
  if (accepted.payload.get_if<WirePayload::AuthAccepted>() == nullptr) {
    return tarnex::Err(CliError::http("expected auth accepted"));
  }
  return {};
}

}  // namespace

tarnex::Result<ControllerIdentityDocument, CliError> read_controller_identity(std::string_view body) {
  auto record = tarnex_api::read_api_record<tarnex_api::ControllerIdentityResponse>(body);
  if (!record) return tarnex::Err(CliError::http(record.error().display()));
  const auto& tls = record->tls_endpoint;
  return ControllerIdentityDocument{std::move(record->controller_public_key),
                                    std::move(record->controller_fingerprint),
                                    record->controller_signing_public_key.value_or(""),
                                    record->controller_signing_fingerprint.value_or(""),
                                    tls ? tls->external_url : std::nullopt,
                                    tls && tls->tls_enabled};
}

tarnex::Result<tarnex_protocol::WireMessage, CliError> read_ws_message(AgentWsConnection& connection) {
  // A close frame is read as its reason text, so a refusal shows as that text failing to decode.
  const WsFrame frame = TARNEX_TRY(connection.read_frame());
  auto message = tarnex_protocol::decode_message(frame.data);
  if (!message) return tarnex::Err(CliError::http(message.error().message()));
  return std::move(*message);
}

tarnex::Result<void, CliError> run_agent_heartbeat_once(const LocalAgentConfig& config,
                                                        const AgentSessionOptions& options) {
  const ControllerEndpoint endpoint = TARNEX_TRY(parse_controller_url(config.url));
  const std::string verification_key = TARNEX_TRY(fetch_verification_key(endpoint, config, options));
  const std::unique_ptr<AgentWsConnection> connection =
      TARNEX_TRY(connect_agent_websocket(endpoint, config.tls_ca_cert, options.websocket));
  const std::string correlation_id =
      TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid("corr"), CliError::identity);
  TARNEX_TRY(authenticate(*connection, config, correlation_id));
  TARNEX_TRY(send_agent_message(*connection, config, correlation_id,
                                WirePayload::Heartbeat{config.agent_id, "online"}));
  TARNEX_TRY(send_facts_snapshot(*connection, config, correlation_id, options.host));
  TARNEX_TRY(send_metrics_snapshot(*connection, config, correlation_id, options.host));
  const FinalReadOutcome outcome = TARNEX_TRY(read_and_handle_task_assignment(
      *connection, config, correlation_id, verification_key, process_nonce_guard()));
  // A task answered but not confirmed fails the session: the controller may have lost the
  // answer, and only a failed session tells the operator's `--once` and the loop's back-off so.
  if (outcome == FinalReadOutcome::TaskAnswered) {
    TARNEX_TRY(await_task_confirmation(*connection, options.task_confirmation_timeout));
  }
  // The connection is dropped when it goes out of scope: no close frame of the agent's own, no
  // TLS close_notify (a close frame of the controller's was answered while it was read).
  return {};
}

}  // namespace tarnex_cli
