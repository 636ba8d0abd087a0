#pragma once

#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/domain/audit.h"
#include "tarnex/store/sqlite_store.h"

// The audit events that the agent gateway writes on its own account.
namespace tarnex_controller {

// A security event (actor "system", value redacted, stamped `at`) for a refused or mismatched
// agent message.
tarnex::Result<void, ControllerError> audit_security(tarnex_store::SqliteStore& store, std::string_view action,
                                                     std::string_view target,
                                                     tarnex_base::time::TimePoint at = tarnex_base::time::Clock::now());

// "drift_report_received" by "agent" for the agent id, with the given value, stamped `at`.
tarnex::Result<void, ControllerError> audit_drift(tarnex_store::SqliteStore& store, std::string_view agent_id,
                                                  tarnex_domain::audit::AuditValue value,
                                                  tarnex_base::time::TimePoint at = tarnex_base::time::Clock::now());

}  // namespace tarnex_controller
