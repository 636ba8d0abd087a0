#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/store/sqlite_store.h"

// The admin and enrollment tokens: how they are made and the one form in which they are kept.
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

}  // namespace tarnex_controller
