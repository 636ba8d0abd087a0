#pragma once

#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_controller {

// POST /api/enrollment-tokens. Every refusal of the request is ControllerError::Json (400):
// an unreadable body, a zero use count or lifetime, default labels that could never enroll an
// agent. An empty or blank body means all defaults.
tarnex::Result<std::string, ControllerError> create_enrollment_token(std::string_view body,
                                                                     tarnex_store::SqliteStore& store);

// GET /api/enrollment-tokens: the summary objects joined by ",", newest first; never a token or
// a hash. The router puts the brackets around them.
tarnex::Result<std::string, ControllerError> list_enrollment_tokens(tarnex_store::SqliteStore& store);

}  // namespace tarnex_controller
