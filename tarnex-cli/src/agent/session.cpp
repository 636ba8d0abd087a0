// One session of an enrolled agent: identity fetch and pin check, WebSocket handshake,
// heartbeat and snapshots, then at most one task.

#include "tarnex/cli/agent/session.h"

#include "tarnex/core/id.h"
#include "tarnex/core/identity.h"
#include "tarnex/json/record.h"
#include "tarnex/protocol/codec.h"

namespace tarnex_cli {

namespace {

// The identity document's reading form: the signing members and the TLS object may be absent.
struct TlsEndpointRecord {
  std::optional<std::string> external_url;
  bool tls_enabled = false;
};
struct IdentityRecord {
  std::string controller_public_key;
  std::string controller_fingerprint;
  std::string controller_signing_public_key;
  std::string controller_signing_fingerprint;
  TlsEndpointRecord tls_endpoint;
};

}  // namespace

}  // namespace tarnex_cli

template <>
struct tarnex_json::RecordTraits<tarnex_cli::TlsEndpointRecord> {
  using T = tarnex_cli::TlsEndpointRecord;
  static constexpr std::string_view name = "ControllerTlsEndpointResponse";
  static constexpr auto fields =
      std::make_tuple(optional_field("external_url", &T::external_url), field("tls_enabled", &T::tls_enabled));
};

template <>
struct tarnex_json::RecordTraits<tarnex_cli::IdentityRecord> {
  using T = tarnex_cli::IdentityRecord;
  static constexpr std::string_view name = "ControllerIdentityResponse";
  static constexpr auto fields = std::make_tuple(
      field("controller_public_key", &T::controller_public_key),
      field("controller_fingerprint", &T::controller_fingerprint),
      default_field("controller_signing_public_key", &T::controller_signing_public_key),
      default_field("controller_signing_fingerprint", &T::controller_signing_fingerprint),
      default_field("tls_endpoint", &T::tls_endpoint));
};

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
  auto record = tarnex_json::from_text<IdentityRecord>(body);
  if (!record) return tarnex::Err(CliError::http(record.error().display()));
  return ControllerIdentityDocument{std::move(record->controller_public_key),
                                    std::move(record->controller_fingerprint),
                                    std::move(record->controller_signing_public_key),
                                    std::move(record->controller_signing_fingerprint),
                                    std::move(record->tls_endpoint.external_url),
                                    record->tls_endpoint.tls_enabled};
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
  // The connection is dropped when it goes out of scope: no close frame, no TLS close_notify.
  return read_and_handle_task_assignment(*connection, config, correlation_id, verification_key,
                                         process_nonce_guard());
}

}  // namespace tarnex_cli
