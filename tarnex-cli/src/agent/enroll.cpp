#include "tarnex/cli/agent/enroll.h"

#include "tarnex/cli/agent/http.h"
#include "tarnex/core/identity.h"

namespace tarnex_cli {

tarnex::Result<tarnex_controller::EnrollAgentResponse, CliError> enroll_agent_via_controller(
    std::string_view url, const std::optional<std::filesystem::path>& ca_file,
    const tarnex_controller::EnrollAgentRequest& request) {
  const std::string body = tarnex_controller::write_api_record(request);
  const ControllerEndpoint endpoint = TARNEX_TRY(parse_controller_url(url));
  const HttpClient client = TARNEX_TRY(http_client(ca_file));
  const HttpResponse response = TARNEX_TRY(
      client.request(endpoint, "POST", "/api/agents/enroll", {{"content-type", "application/json"}}, body));
  // The status alone is reported: the controller's error body is dropped.
  if (response.status != 201) return tarnex::Err(CliError::http(http_status_failure_text(response.status)));
  auto enrolled = tarnex_controller::read_api_record<tarnex_controller::EnrollAgentResponse>(response.body);
  if (!enrolled) return tarnex::Err(CliError::http(enrolled.error().display()));
  // The pinned fingerprint must belong to the key that came with it, or the pin proves nothing.
  const auto computed = tarnex_core::identity::fingerprint_public_key(enrolled->controller_public_key);
  if (!computed || *computed != enrolled->controller_fingerprint) {
    return tarnex::Err(CliError::http("controller fingerprint does not match controller public key"));
  }
  return std::move(*enrolled);
}

}  // namespace tarnex_cli
