#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tarnex/base/result.h"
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

// Whether a failed enrollment may have registered the key at the controller: a request cut off
// on the way (no answer) or answered with a server error may have been stored; an answer of the
// 4xx kind, a redirect, or an answer the agent refuses leaves the key of no use.
enum class EnrollmentFate { Unregistered, MaybeRegistered };

struct EnrollmentFailure {
  CliError error;
  EnrollmentFate fate;
};

// enroll_agent_via_controller, telling the caller also how far a failure got.
tarnex::Result<tarnex_api::EnrollAgentResponse, EnrollmentFailure> request_enrollment(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_api::EnrollAgentRequest& request);

}  // namespace tarnex_cli
