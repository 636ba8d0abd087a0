#include "tarnex/controller/helpers.h"

#include <string>
#include <vector>

#include "tarnex/base/time.h"
#include "tarnex/controller/agent_views.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/core/id.h"
#include "tarnex/core/sha256.h"
#include "tarnex/json/record.h"
#include "tarnex/json/writer.h"

namespace tarnex_controller {

namespace {

ControllerError from_store(tarnex_store::StoreError error) { return ControllerError::store(std::move(error)); }

}  // namespace

std::string hash_token(std::string_view token) { return tarnex_core::sha256_hex(token); }

tarnex::Result<std::string, ControllerError> generate_token(std::string_view prefix) {
  return TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid(prefix),
                        [](const tarnex_core::identity::IdentityError& error) {
                          return ControllerError::json(error.message());
                        });
}

tarnex::Result<std::optional<std::string>, ControllerError> create_admin_token(tarnex_store::SqliteStore& store) {
  std::string token = TARNEX_TRY(generate_token("admin"));
  const std::string hash = hash_token(token);
  if (TARNEX_TRY_MAP(store.admin_token_exists(), from_store)) return std::optional<std::string>();
  // The insert keeps a hash that another initialisation stored after our check; only a hash
  // that this call stored makes the token worth showing.
  const bool stored = TARNEX_TRY_MAP(store.insert_admin_token_hash(hash), from_store);
  if (!stored) return std::optional<std::string>();
  return std::optional<std::string>(std::move(token));
}

tarnex::Result<void, ControllerError> audit_security(tarnex_store::SqliteStore& store, std::string_view action,
                                                     std::string_view target) {
  const auto event = tarnex_domain::audit::AuditEvent::security(std::string(action), std::string(target));
  TARNEX_TRY_MAP(store.write_audit_event(event), from_store);
  return {};
}

tarnex::Result<void, ControllerError> audit_drift(tarnex_store::SqliteStore& store, std::string_view agent_id,
                                                  tarnex_domain::audit::AuditValue value) {
  const tarnex_domain::audit::AuditEvent event{tarnex_domain::audit::AuditCategory::Drift,
                                               "drift_report_received",
                                               "agent",
                                               std::string(agent_id),
                                               std::move(value),
                                               tarnex_base::time::Clock::now()};
  TARNEX_TRY_MAP(store.write_audit_event(event), from_store);
  return {};
}

std::string json_escape(std::string_view text) {
  // The JSON writer's string rule, without its quotes: one home for the escaping.
  std::string quoted;
  quoted.reserve(text.size() + 2);
  tarnex_json::append_string(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

std::uint64_t epoch_millis() { return tarnex_base::time::epoch_millis(tarnex_base::time::Clock::now()); }

std::string_view request_body(std::string_view raw_request) {
  const std::size_t end = raw_request.find("\r\n\r\n");
  if (end == std::string_view::npos) return {};
  return raw_request.substr(end + 4);
}

tarnex::Result<std::string, ControllerError> list_audit_events(tarnex_store::SqliteStore& store) {
  return audit_events_text(TARNEX_TRY_MAP(store.list(std::size_t{50}), from_store));
}

std::string error_body(std::string_view text) { return "{\"error\":\"" + json_escape(text) + "\"}\n"; }

}  // namespace tarnex_controller
