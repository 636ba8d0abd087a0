#include "tarnex/cli/agent/enroll.h"

#include <optional>

#include "tarnex/base/text.h"
#include "tarnex/cli/agent/http.h"
#include "tarnex/cli/control_chars.h"
#include "tarnex/core/identity.h"

namespace tarnex_cli {

namespace {

// Enough of a refused value to recognise it; a hostile answer may hold megabytes.
constexpr std::size_t kShownValueBytes = 80;

std::optional<std::string_view> agent_id_fault(std::string_view id) {
  if (tarnex_base::text::is_blank(id)) return "it is blank";
  if (id.size() > kMaxEnrolledAgentIdBytes) return "it is longer than 128 bytes";
  if (contains_control_character(id)) return "it holds a control character";
  return std::nullopt;
}

// Keys and fingerprints are written by this system as 64 lower-case hex digits, and nothing
// else is ever stored in their place.
std::optional<std::string_view> hex_key_fault(std::string_view text) {
  if (text.size() != 64) return "it is not 64 lower-case hex digits";
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "it is not 64 lower-case hex digits";
  }
  return std::nullopt;
}

// Every value of the answer ends up in the agent's files or its sessions, so each passes the
// rules that the operator's own values pass before anything is kept: an agent_id holding a
// line break would otherwise add lines of the controller's choosing to agent.conf.
tarnex::Result<void, CliError> check_answer_values(const tarnex_api::EnrollAgentResponse& answer) {
  const struct {
    const char* name;
    const std::string& value;
    std::optional<std::string_view> fault;
  } values[] = {
      {"agent_id", answer.agent_id, agent_id_fault(answer.agent_id)},
      {"controller_public_key", answer.controller_public_key, hex_key_fault(answer.controller_public_key)},
      {"controller_fingerprint", answer.controller_fingerprint, hex_key_fault(answer.controller_fingerprint)},
  };
  for (const auto& checked : values) {
    if (!checked.fault) continue;
    return tarnex::Err(CliError::http("enrollment answer has an invalid " + std::string(checked.name) + ": \"" +
                                      shown_value(checked.value, kShownValueBytes) + "\" (" +
                                      std::string(*checked.fault) + ")"));
  }
  return {};
}

}  // namespace

tarnex::Result<tarnex_api::EnrollAgentResponse, EnrollmentFailure> request_enrollment(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_api::EnrollAgentRequest& request) {
  auto unregistered = [](CliError error) { return EnrollmentFailure{std::move(error), EnrollmentFate::Unregistered}; };
  const std::string body = tarnex_api::write_api_record(request);
  const ControllerEndpoint endpoint = TARNEX_TRY_MAP(parse_controller_url(url), unregistered);
  const HttpClient client = TARNEX_TRY_MAP(http_client(ca_file), unregistered);
  auto maybe_registered = [](CliError error) {
    return EnrollmentFailure{std::move(error), EnrollmentFate::MaybeRegistered};
  };
  auto sent = client.request(endpoint, "POST", "/api/agents/enroll", {{"content-type", "application/json"}}, body);
  const HttpResponse response = TARNEX_TRY_MAP(std::move(sent), maybe_registered);
  // The status alone is reported: the controller's error body is dropped.
  if (response.status != 201) {
    return tarnex::Err(EnrollmentFailure{CliError::http(http_status_failure_text(response.status)),
                                         response.status >= 500 ? EnrollmentFate::MaybeRegistered
                                                                : EnrollmentFate::Unregistered});
  }
  auto enrolled = tarnex_api::read_api_record<tarnex_api::EnrollAgentResponse>(response.body);
  if (!enrolled) return tarnex::Err(unregistered(CliError::http(enrolled.error().display())));
  TARNEX_TRY_MAP(check_answer_values(*enrolled), unregistered);
  // The pinned fingerprint must belong to the key that came with it, or the pin proves nothing.
  const auto computed = tarnex_core::identity::fingerprint_public_key(enrolled->controller_public_key);
  if (!computed || *computed != enrolled->controller_fingerprint) {
    return tarnex::Err(unregistered(CliError::http("controller fingerprint does not match controller public key")));
  }
  return std::move(*enrolled);
}

tarnex::Result<tarnex_api::EnrollAgentResponse, CliError> enroll_agent_via_controller(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_api::EnrollAgentRequest& request) {
  return TARNEX_TRY_MAP(request_enrollment(url, ca_file, request),
                        [](EnrollmentFailure failure) { return std::move(failure.error); });
}

}  // namespace tarnex_cli
