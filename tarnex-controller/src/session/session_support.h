#pragma once

#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_controller::session {

// A security audit event from the session: actor "system", value redacted, stamped now.
tarnex::Result<void, ControllerError> record_security(tarnex_store::SqliteStore& store, std::string action,
                                                      std::string target);

// "{prefix}-{ulid}"; an entropy failure is a Json error with the identity error's text.
tarnex::Result<std::string, ControllerError> new_prefixed_id(std::string_view prefix);

std::uint64_t now_millis();

}  // namespace tarnex_controller::session
