#include "store_parts/audit_writes.h"

#include <string>
#include <utility>

#include "tarnex/base/time.h"

namespace tarnex_controller {

namespace {

ControllerError from_store(tarnex_store::StoreError error) { return ControllerError::store(std::move(error)); }

tarnex::Result<void, ControllerError> write_audit(tarnex_store::SqliteStore& store,
                                                  tarnex_domain::audit::AuditCategory category, std::string action,
                                                  std::string actor, std::string target, std::string value,
                                                  tarnex_base::time::TimePoint at) {
  tarnex_domain::audit::AuditEvent event{category,
                                         std::move(action),
                                         std::move(actor),
                                         std::move(target),
                                         tarnex_domain::audit::AuditValue::plain(std::move(value)),
                                         at};
  TARNEX_TRY_MAP(store.write_audit_event(event), ControllerError::store);
  return {};
}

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

tarnex::Result<void, ControllerError> audit_job(tarnex_store::SqliteStore& store, std::string_view action,
                                                std::string_view job_id, std::string value,
                                                tarnex_base::time::TimePoint at) {
  return write_audit(store, tarnex_domain::audit::AuditCategory::Job, std::string(action), "controller",
                     std::string(job_id), std::move(value), at);
}

tarnex::Result<void, ControllerError> audit_agent_security_event(tarnex_store::SqliteStore& store,
                                                                 std::string action, std::string_view agent_id,
                                                                 std::string_view detail,
                                                                 tarnex_base::time::TimePoint at) {
  return write_audit(store, tarnex_domain::audit::AuditCategory::Security, std::move(action), "agent",
                     std::string(agent_id), "detail=" + std::string(detail), at);
}

tarnex::Result<void, ControllerError> audit_enrollment_token_used(tarnex_store::SqliteStore& store,
                                                                  std::string_view agent_id,
                                                                  std::string_view token_id,
                                                                  tarnex_base::time::TimePoint at) {
  const tarnex_domain::audit::AuditEvent event{tarnex_domain::audit::AuditCategory::Enrollment,
                                               "enrollment_token_used",
                                               std::string(agent_id),
                                               std::string(token_id),
                                               tarnex_domain::audit::AuditValue::secret_ref("enrollment-token"),
                                               at};
  TARNEX_TRY_MAP(store.write_audit_event(event), from_store);
  return {};
}

tarnex::Result<void, ControllerError> audit_insecure_http_transport_enabled(tarnex_store::SqliteStore& store,
                                                                            std::string_view target,
                                                                            std::chrono::system_clock::time_point at) {
  using namespace tarnex_domain::audit;
  const AuditEvent event{AuditCategory::Security,
                         "insecure_http_transport_enabled",
                         "controller",
                         std::string(target),
                         AuditValue::plain("http_without_tls"),
                         at};
  TARNEX_TRY_MAP(store.write_audit_event(event), ControllerError::store);
  return {};
}

}  // namespace tarnex_controller
