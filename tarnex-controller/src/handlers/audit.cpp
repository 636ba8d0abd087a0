#include "handlers/audit.h"

#include <utility>

#include "handlers/rendering.h"

namespace tarnex_controller {

namespace {

// The audit page shows this many of the newest events.
constexpr std::size_t kAuditListLimit = 50;

}  // namespace

tarnex::Result<std::vector<tarnex_domain::audit::AuditEvent>, ControllerError> read_audit_events(
    tarnex_store::SqliteStore& store) {
  return TARNEX_TRY_MAP(store.list(kAuditListLimit),
                        [](tarnex_store::StoreError error) { return ControllerError::store(std::move(error)); });
}

tarnex::Result<std::string, ControllerError> list_audit_events(tarnex_store::SqliteStore& store) {
  return audit_events_text(TARNEX_TRY(read_audit_events(store)));
}

}  // namespace tarnex_controller
