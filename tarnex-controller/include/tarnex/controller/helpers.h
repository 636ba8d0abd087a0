#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/domain/audit.h"
#include "tarnex/store/sqlite_store.h"

// Small tools that the routes, the agent session and `controller init` share.
namespace tarnex_controller {

// SHA-256 of the token's bytes as 64 lower-case hex digits: the only form in which admin and
// enrollment tokens are stored and compared.
std::string hash_token(std::string_view token);

// "{prefix}-{ULID}"; a failing random source is ControllerError::Json with the identity
// error's message.
tarnex::Result<std::string, ControllerError> generate_token(std::string_view prefix);

// Makes an "admin-" token and stores its hash. Returns the plain token only when this call
// stored the hash; none when a hash was stored already, also when another process stored one
// between our check and our insert.
tarnex::Result<std::optional<std::string>, ControllerError> create_admin_token(tarnex_store::SqliteStore& store);

// A security event (actor "system", value redacted, stamped now) for a refused or mismatched
// agent message.
tarnex::Result<void, ControllerError> audit_security(tarnex_store::SqliteStore& store, std::string_view action,
                                                     std::string_view target);

// "drift_report_received" by "agent" for the agent id, with the given value, stamped now.
tarnex::Result<void, ControllerError> audit_drift(tarnex_store::SqliteStore& store, std::string_view agent_id,
                                                  tarnex_domain::audit::AuditValue value);

// The content of a JSON string for `text` (without the quotes): quote, backslash and every
// control character below U+0020 escaped.
std::string json_escape(std::string_view text);

// Milliseconds since the Unix epoch now; 0 when the clock reads earlier than the epoch.
std::uint64_t epoch_millis();

// Everything after the first CR LF CR LF of a raw request text; empty when there is none.
std::string_view request_body(std::string_view raw_request);

// The compact JSON array of the newest 50 audit events, newest first, without a line end.
tarnex::Result<std::string, ControllerError> list_audit_events(tarnex_store::SqliteStore& store);

// The error body {"error":"<text>"} with a line feed, the text escaped by json_escape.
std::string error_body(std::string_view text);

}  // namespace tarnex_controller
