#include "audit_writes.h"

#include <string>
#include <utility>

#include "tarnex/base/time.h"

namespace tarnex_controller {

namespace {

ControllerError from_store(tarnex_store::StoreError error) { return ControllerError::store(std::move(error)); }

}  // namespace

tarnex::Result<void, ControllerError> audit_security(tarnex_store::SqliteStore& store, std::string_view action,
                                                     std::string_view target, tarnex_base::time::TimePoint at) {
  const auto event = tarnex_domain::audit::AuditEvent::security(std::string(action), std::string(target), at);
  TARNEX_TRY_MAP(store.write_audit_event(event), from_store);
  return {};
}

tarnex::Result<void, ControllerError> audit_drift(tarnex_store::SqliteStore& store, std::string_view agent_id,
                                                  tarnex_domain::audit::AuditValue value,
                                                  tarnex_base::time::TimePoint at) {
  const tarnex_domain::audit::AuditEvent event{tarnex_domain::audit::AuditCategory::Drift,
                                               "drift_report_received",
                                               "agent",
                                               std::string(agent_id),
                                               std::move(value),
                                               at};
  TARNEX_TRY_MAP(store.write_audit_event(event), from_store);
  return {};
}

}  // namespace tarnex_controller
