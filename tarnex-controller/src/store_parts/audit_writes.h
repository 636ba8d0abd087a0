#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/domain/audit.h"
#include "tarnex/store/sqlite_store.h"

// Every audit event that the controller writes on its own account or on an agent's: the agent
// gateway, the sessions, the enrollment and the start-up. Each is one event written at once; the
// sweep's "job_failed" events go with the finish they record, in its transaction.
namespace tarnex_controller {

// A security event (actor "system", value redacted, stamped `at`) for a refused or mismatched
// agent message.
tarnex::Result<void, ControllerError> audit_security(tarnex_store::SqliteStore& store, std::string_view action,
                                                     std::string_view target,
                                                     tarnex_base::time::TimePoint at);

// "drift_report_received" by "agent" for the agent id, with the given value, stamped `at`.
tarnex::Result<void, ControllerError> audit_drift(tarnex_store::SqliteStore& store, std::string_view agent_id,
                                                  tarnex_domain::audit::AuditValue value,
                                                  tarnex_base::time::TimePoint at);

// A job event by "controller" for the job id, stamped `at`.
tarnex::Result<void, ControllerError> audit_job(tarnex_store::SqliteStore& store, std::string_view action,
                                                std::string_view job_id, std::string value,
                                                tarnex_base::time::TimePoint at);

// The security event an authenticated agent sent about itself: its action, by "agent" for the
// agent id, value "detail=<detail>", stamped `at`.
tarnex::Result<void, ControllerError> audit_agent_security_event(tarnex_store::SqliteStore& store,
                                                                 std::string action, std::string_view agent_id,
                                                                 std::string_view detail,
                                                                 tarnex_base::time::TimePoint at);

// "enrollment_token_used" by the new agent for the token id, its value the token's secret
// reference, stamped `at`.
tarnex::Result<void, ControllerError> audit_enrollment_token_used(tarnex_store::SqliteStore& store,
                                                                  std::string_view agent_id,
                                                                  std::string_view token_id,
                                                                  tarnex_base::time::TimePoint at);

// The security event of a start with plain HTTP reachable at `target`, stamped `at`.
tarnex::Result<void, ControllerError> audit_insecure_http_transport_enabled(
    tarnex_store::SqliteStore& store, std::string_view target,
    std::chrono::system_clock::time_point at);

}  // namespace tarnex_controller
