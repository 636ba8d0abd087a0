#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/cli/agent/http.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/api/records.h"

namespace tarnex_cli {

// The longest agent id an enrollment answer may carry.
inline constexpr std::size_t kMaxEnrolledAgentIdBytes = 128;

// Registers the agent with the controller: POST /api/agents/enroll, which must answer 201 with
// the recorded id and the controller's key. An agent_id that is blank, longer than 128 bytes or
// holds a control character, a key or fingerprint that is not 64 lower-case hex digits, and a
// controller fingerprint that is not the fingerprint of the returned key are refused, naming
// the value. Writes and prints nothing; the token never appears in an error.
tarnex::Result<tarnex_api::EnrollAgentResponse, CliError> enroll_agent_via_controller(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_api::EnrollAgentRequest& request);

// Whether a failed enrollment may have registered the key at the controller.
enum class EnrollmentFate { Unregistered, MaybeRegistered };

// The fate of an enrollment request that was sent, by its answer: none when it was cut off on
// the way, else the status and the body. Only an answer that proves the controller holds no
// agent with the request's name and key makes it Unregistered: a 409 "duplicate_agent" (an
// unrevoked agent with both is answered 201 again), or a 400 that refuses one of the request's
// own values. An answer about the token (401, or a token that is used up, revoked or expired), a
// server error, no answer, and any answer not understood (a 201 the agent refuses included) may
// hide a stored agent.
EnrollmentFate enrollment_fate(const std::optional<HttpResponse>& answer);

struct EnrollmentFailure {
  CliError error;
  EnrollmentFate fate;
};

// enroll_agent_via_controller, telling the caller also how far a failure got.
tarnex::Result<tarnex_api::EnrollAgentResponse, EnrollmentFailure> request_enrollment(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_api::EnrollAgentRequest& request);

}  // namespace tarnex_cli
