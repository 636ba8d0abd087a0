#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/controller/config.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/controller/identity.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_controller {

// The answer of a public route (health, controller identity, the admin web app), which reads
// nothing from the store; none for every other request.
std::optional<std::string> public_answer(std::string_view raw_request, const ControllerIdentity& identity,
                                         const ControllerTransportSettings& settings);

// Routes one raw request text with the store already locked by the caller: public routes, the
// admin token gate, the API routes. Returns the complete raw response text, or the error that
// the caller answers with 500.
tarnex::Result<std::string, ControllerError> route_request_with_identity(std::string_view raw_request,
                                                                         tarnex_store::SqliteStore& store,
                                                                         const ControllerIdentity& identity,
                                                                         const ControllerTransportSettings& settings);

}  // namespace tarnex_controller
