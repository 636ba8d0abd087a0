#pragma once

#include <string>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/domain/audit.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_controller {

// GET /api/audit: the store part reads the newest 50 audit events, newest first; the answer is
// written from them by audit_events_text.
tarnex::Result<std::vector<tarnex_domain::audit::AuditEvent>, ControllerError> read_audit_events(
    tarnex_store::SqliteStore& store);

// Both parts at once: the compact JSON array of the newest 50 audit events, newest first,
// without a line end.
tarnex::Result<std::string, ControllerError> list_audit_events(tarnex_store::SqliteStore& store);

}  // namespace tarnex_controller
