#include "tarnex/cli/agent/enroll.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "tarnex/base/text.h"
#include "tarnex/cli/agent/http.h"
#include "tarnex/cli/control_chars.h"
#include "tarnex/core/identity.h"
#include "tarnex/domain/agent.h"
#include "tarnex/json/reader.h"

namespace tarnex_cli {

namespace {

// Enough of a refused value to recognise it; a hostile answer may hold megabytes.
constexpr std::size_t kShownValueBytes = 80;

std::optional<std::string> agent_id_fault(std::string_view id) {
  if (tarnex_base::text::is_blank(id)) return "it is blank";
  if (!tarnex_domain::agent::check_enrolled_agent_id_length(id)) {
    return "it is longer than " + std::to_string(tarnex_domain::agent::kMaxEnrolledAgentIdBytes) + " bytes";
  }
  if (contains_control_character(id)) return "it holds a control character";
  return std::nullopt;
}

// Keys and fingerprints are written by this system as 64 lower-case hex digits, and nothing
// else is ever stored in their place.
std::optional<std::string> hex_key_fault(std::string_view text) {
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
    std::optional<std::string> fault;
  } values[] = {
      {"agent_id", answer.agent_id, agent_id_fault(answer.agent_id)},
      {"controller_public_key", answer.controller_public_key, hex_key_fault(answer.controller_public_key)},
      {"controller_fingerprint", answer.controller_fingerprint, hex_key_fault(answer.controller_fingerprint)},
  };
  for (const auto& checked : values) {
    if (!checked.fault) continue;
    return tarnex::Err(CliError::http("enrollment answer has an invalid " + std::string(checked.name) + ": \"" +
                                      shown_value(checked.value, kShownValueBytes) + "\" (" +
                                      *checked.fault + ")"));
  }
  return {};
}

// The controller's refusals of the request's own values (its key, fingerprint, id, name and
// labels), which it makes before it stores anything.
bool refuses_request_values(std::string_view message) {
  constexpr std::string_view kExact[] = {"agent fingerprint does not match public key", "invalid public key",
                                         "invalid hex encoded identity material"};
  constexpr std::string_view kPrefixes[] = {"invalid agent name: ", "invalid agent fingerprint: ",
                                            "invalid agent label: "};
  if (std::find(std::begin(kExact), std::end(kExact), message) != std::end(kExact)) return true;
  for (std::string_view prefix : kPrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  return message.ends_with(" cannot be empty");
}

// The "error" member of a controller's error body, when the body is one.
std::optional<std::string> error_member(std::string_view body) {
  const auto value = tarnex_json::parse(body);
  if (!value) return std::nullopt;
  const tarnex_json::Value* error = value->find("error");
  if (error == nullptr || error->as_string() == nullptr) return std::nullopt;
  return *error->as_string();
}

constexpr std::string_view kProposedAgentIdPrefix = "agent-";

}  // namespace

std::string proposed_agent_id(std::string_view name) {
  std::string id(kProposedAgentIdPrefix);
  id += name;
  return id;
}

tarnex::Result<void, CliError> check_agent_name_length(std::string_view name) {
  if (tarnex_domain::agent::check_enrolled_agent_id_length(proposed_agent_id(name))) return {};
  constexpr std::size_t kLongestId = tarnex_domain::agent::kMaxEnrolledAgentIdBytes;
  return tarnex::Err(CliError::io("--name is too long: " + std::to_string(name.size()) +
                                  " bytes, and the controller registers an agent id (\"" +
                                  std::string(kProposedAgentIdPrefix) + "\" and the name) of at most " +
                                  std::to_string(kLongestId) + " bytes; use a name of at most " +
                                  std::to_string(kLongestId - kProposedAgentIdPrefix.size()) + " bytes"));
}

EnrollmentFate enrollment_fate(EnrollmentKey key, const std::optional<HttpResponse>& answer) {
  if (!answer) return EnrollmentFate::MaybeRegistered;
  const std::optional<std::string> error = error_member(answer->body);
  if (key == EnrollmentKey::MadeForThisRequest && answer->status >= 400 && answer->status < 500) {
    const bool after_store = answer->status == 409 && error == "duplicate_or_constraint_violation";
    return after_store ? EnrollmentFate::MaybeRegistered : EnrollmentFate::Unregistered;
  }
  if (!error) return EnrollmentFate::MaybeRegistered;
  if (answer->status == 409 && *error == "duplicate_agent") return EnrollmentFate::Unregistered;
  if (answer->status == 400 && refuses_request_values(*error)) return EnrollmentFate::Unregistered;
  return EnrollmentFate::MaybeRegistered;
}

tarnex::Result<tarnex_api::EnrollAgentResponse, EnrollmentFailure> request_enrollment(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_api::EnrollAgentRequest& request, EnrollmentKey key) {
  // A request that never left gives up a key made for it; an earlier run's key stays.
  const EnrollmentFate unsent_fate =
      key == EnrollmentKey::MadeForThisRequest ? EnrollmentFate::Unregistered : EnrollmentFate::MaybeRegistered;
  auto unsent = [&](CliError error) { return EnrollmentFailure{std::move(error), unsent_fate}; };
  const std::string body = tarnex_api::write_api_record(request);
  const ControllerEndpoint endpoint = TARNEX_TRY_MAP(parse_controller_url(url), unsent);
  const HttpClient client = TARNEX_TRY_MAP(http_client(ca_file), unsent);
  auto sent = client.exchange(endpoint, "POST", "/api/agents/enroll", {{"content-type", "application/json"}}, body);
  if (!sent) {
    if (sent.error().reach == RequestReach::NotSent) return tarnex::Err(unsent(std::move(sent).error().error));
    return tarnex::Err(EnrollmentFailure{std::move(sent).error().error, enrollment_fate(key, std::nullopt)});
  }
  const HttpResponse& response = *sent;
  // The answer's fate is decided by what it says; the operator is shown its status alone.
  auto refused = [&](CliError error) { return EnrollmentFailure{std::move(error), enrollment_fate(key, response)}; };
  if (response.status != 201) return tarnex::Err(refused(CliError::http(http_status_failure_text(response.status))));
  auto enrolled = tarnex_api::read_api_record<tarnex_api::EnrollAgentResponse>(response.body);
  if (!enrolled) return tarnex::Err(refused(CliError::http(enrolled.error().display())));
  TARNEX_TRY_MAP(check_answer_values(*enrolled), refused);
  // The pinned fingerprint must belong to the key that came with it, or the pin proves nothing.
  const auto computed = tarnex_core::identity::fingerprint_public_key(enrolled->controller_public_key);
  if (!computed || *computed != enrolled->controller_fingerprint) {
    return tarnex::Err(refused(CliError::http("controller fingerprint does not match controller public key")));
  }
  return std::move(*enrolled);
}

tarnex::Result<tarnex_api::EnrollAgentResponse, CliError> enroll_agent_via_controller(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_api::EnrollAgentRequest& request) {
  return TARNEX_TRY_MAP(request_enrollment(url, ca_file, request, EnrollmentKey::MadeForThisRequest),
                        [](EnrollmentFailure failure) { return std::move(failure.error); });
}

}  // namespace tarnex_cli
