#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/cli/agent/http.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/api/records.h"

namespace tarnex_cli {

// The agent id that agent init proposes for an agent name: "agent-" and the name.
std::string proposed_agent_id(std::string_view name);

// Refuses, before anything is staged or sent, a name whose proposed id is longer than an
// enrollment registers: the controller would refuse it, and no run with that name can succeed.
// The message says how long a name may be.
tarnex::Result<void, CliError> check_agent_name_length(std::string_view name);

// Registers the agent with the controller: POST /api/agents/enroll, which must answer 201 with
// the recorded id and the controller's key. An agent_id that is blank, longer than an enrollment
// registers (tarnex_domain::agent::kMaxEnrolledAgentIdBytes) or
// holds a control character, a key or fingerprint that is not 64 lower-case hex digits, and a
// controller fingerprint that is not the fingerprint of the returned key are refused, naming
// the value. Writes and prints nothing; the token never appears in an error.
tarnex::Result<tarnex_api::EnrollAgentResponse, CliError> enroll_agent_via_controller(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_api::EnrollAgentRequest& request);

// Whether a failed enrollment may have registered the key at the controller.
enum class EnrollmentFate { Unregistered, MaybeRegistered };

// Where the request's key comes from: made for this very request, it was sent nowhere before,
// so what became of this request alone decides; staged by an earlier agent init, that run's
// request may have registered it whatever becomes of this one.
enum class EnrollmentKey { MadeForThisRequest, StagedEarlier };

// The fate of an enrollment request that was sent, by its answer: none when it was cut off on
// the way, else the status and the body. No answer may hide a stored agent. With a key made
// for this request, every 4xx answer refuses the request before anything is stored, except a
// 409 "duplicate_or_constraint_violation", which can follow a stored agent; server errors and
// answers not understood (a 201 the agent refuses included) may hide one. With a key staged
// earlier, only an answer that proves the controller holds no agent with the request's name and
// key makes it Unregistered: a 409 "duplicate_agent" (an unrevoked agent with both is answered
// 201 again), or a 400 that refuses one of the request's own values; an answer about the token
// proves nothing about the earlier request.
EnrollmentFate enrollment_fate(EnrollmentKey key, const std::optional<HttpResponse>& answer);

struct EnrollmentFailure {
  CliError error;
  EnrollmentFate fate;
};

// enroll_agent_via_controller, telling the caller also whether a failure may have left the key
// registered. A request that was never sent (a URL or CA file refused, no connection, a failed
// TLS check) registered a key made for it nowhere.
tarnex::Result<tarnex_api::EnrollAgentResponse, EnrollmentFailure> request_enrollment(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_api::EnrollAgentRequest& request, EnrollmentKey key);

}  // namespace tarnex_cli
