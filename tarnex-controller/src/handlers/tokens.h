#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/application/enrollment_token_use_cases.h"
#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_controller {

// POST /api/enrollment-tokens, in three parts. Everything but the store write happens on the
// connection's thread: reading the request, the token and its id, the expiry's check against
// `now`. The store part stamps the token with the time it stores it at.
// Every refusal of the request is ControllerError::Json (400): an unreadable body, a zero use
// count or lifetime, default labels that could never enroll an agent, an expiry beyond what can
// be stored. An empty or blank body means all defaults.
struct NewEnrollmentToken {
  tarnex_application::CreateEnrollmentTokenInput input;
  // The plain token, shown once in the answer; only its hash is stored.
  std::string token;
  std::uint64_t expires_in_seconds = 0;
};

tarnex::Result<NewEnrollmentToken, ControllerError> prepare_enrollment_token(
    std::string_view body, tarnex_base::time::TimePoint now);
tarnex::Result<void, ControllerError> store_enrollment_token(
    const NewEnrollmentToken& token, tarnex_store::SqliteStore& store,
    tarnex_base::time::TimePoint now);
std::string enrollment_token_text(const NewEnrollmentToken& token);

// GET /api/enrollment-tokens: the summary objects joined by ",", newest first; never a token or
// a hash. The router puts the brackets around them.
tarnex::Result<std::vector<tarnex_store::EnrollmentTokenRecord>, ControllerError> read_enrollment_tokens(
    tarnex_store::SqliteStore& store);
std::string enrollment_tokens_text(const std::vector<tarnex_store::EnrollmentTokenRecord>& tokens);

}  // namespace tarnex_controller
