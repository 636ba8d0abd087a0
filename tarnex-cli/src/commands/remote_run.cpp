#include "tarnex/cli/remote_run.h"

#include "tarnex/cli/agent/http.h"
#include "tarnex/cli/control_chars.h"
#include "tarnex/core/id.h"
#include "tarnex/core/redaction.h"
#include "tarnex/domain/job.h"
#include "tarnex/json/reader.h"
#include "tarnex/json/writer.h"

namespace tarnex_cli {
namespace {

constexpr std::string_view kCreatedPrefix = "HTTP/1.1 201";

tarnex::Result<tarnex_json::Value, CliError> parse_json(std::string_view text) {
  auto value = tarnex_json::parse(text);
  if (!value) return tarnex::Err(CliError::http(value.error().display()));
  return std::move(*value);
}

std::string string_or(const tarnex_json::Value& object, std::string_view key, std::string_view fallback) {
  const tarnex_json::Value* member = object.is_object() ? object.find(key) : nullptr;
  const std::string* text = member == nullptr ? nullptr : member->as_string();
  return text == nullptr ? std::string(fallback) : *text;
}

// Only a non-negative integer written without fraction or exponent counts.
std::uint64_t count_or_zero(const tarnex_json::Value& object, std::string_view key) {
  const tarnex_json::Value* member = object.is_object() ? object.find(key) : nullptr;
  return member == nullptr ? 0 : member->as_u64().value_or(0);
}

std::string command_job_body(const RunCommand& command, const std::string& job_id) {
  tarnex_json::Value::Array args;
  for (auto word = command.command.begin() + 1; word != command.command.end(); ++word) args.emplace_back(*word);
  const tarnex_json::Value body = tarnex_json::Value::object({
      {"args", tarnex_json::Value(std::move(args))},
      {"confirmed_by", "cli-admin-token"},
      {"confirmed_high_risk", true},
      {"expires_in_seconds", 60},
      {"job_id", job_id},
      {"nonce_prefix", job_id},
      {"program", command.command.front()},
      {"selector", *command.selector},
      {"target_agent_ids", tarnex_json::Value::array()},
      {"timeout_seconds", command.timeout_seconds},
  });
  return tarnex_json::write_compact(body, tarnex_json::KeyOrder::SortedByBytes);
}

// The status line of a response text, or "request failed" for an empty one.
std::string status_line_of(std::string_view response) {
  if (response.empty()) return "request failed";
  return std::string(response.substr(0, response.find("\r\n")));
}

std::string_view body_of(std::string_view response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : response.substr(end + 4);
}

// The job's own id names the output, whatever the creation answer called it.
tarnex::Result<std::vector<std::string>, CliError> read_output_lines(const RunCommand& command,
                                                                     const std::string& job_id) {
  const std::string output =
      TARNEX_TRY(http_get_url(*command.controller_url, "/api/jobs/" + job_id + "/output", *command.admin_token));
  return render_job_output_api_for_cli(output);
}

void warn(std::ostream& err, const std::string& message) {
  err << "WARNING: " << message << '\n';
  err.flush();
}

}  // namespace

tarnex::Result<std::vector<std::string>, CliError> render_job_output_api_for_cli(std::string_view body) {
  const tarnex_json::Value value = TARNEX_TRY(parse_json(body));
  const tarnex_json::Value::Array* chunks = value.as_array();
  if (chunks == nullptr) return tarnex::Err(CliError::http("job output response must be an array"));
  std::vector<std::string> lines;
  for (const tarnex_json::Value& chunk : *chunks) {
    lines.push_back(std::string("[").append(string_or(chunk, "agent_id", "unknown-agent")) + " " +
                    string_or(chunk, "stream", "stdout") + " #" + std::to_string(count_or_zero(chunk, "sequence")) + "] " +
                    tarnex_core::redaction::redact_secret(string_or(chunk, "data", "")));
  }
  return lines;
}

tarnex::Result<void, CliError> execute_remote_run(const RunCommand& command, std::ostream& out, std::ostream& err) {
  if (!command.controller_url) return tarnex::Err(CliError::http("--controller-url is required for remote run"));
  if (!command.admin_token) return tarnex::Err(CliError::http("--admin-token is required for remote run"));
  if (!command.selector) return tarnex::Err(CliError::http("remote run requires --selector in MVP"));
  const std::string job_id = command.job_id.has_value()
                                 ? *command.job_id
                                 : TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid("job-cli"), CliError::identity);
  // The controller refuses such an id too; refused here, the operator reads why.
  if (auto refusal = tarnex_domain::job::job_id_path_refusal(job_id)) {
    return tarnex::Err(CliError::http(escape_controls(*refusal)));
  }

  auto sent = http_exchange_url(*command.controller_url, "POST", "/api/jobs/command", *command.admin_token,
                                command_job_body(command, job_id));
  if (!sent) {
    if (sent.error().reach == RequestReach::NotSent) return tarnex::Err(std::move(sent).error().error);
    return tarnex::Err(CliError::http(sent.error().error.text() + "; the controller may have created the job " + job_id +
                                      ": its output is read with GET /api/jobs/" + job_id + "/output"));
  }
  const std::string& response = *sent;
  if (!response.starts_with(kCreatedPrefix)) return tarnex::Err(CliError::http(status_line_of(response)));
  // From here on the job exists: what cannot be read of it is a warning, never a failure of the
  // command, which would have the job created a second time.
  auto created = parse_json(body_of(response));
  if (!created) warn(err, "job " + job_id + " created, but the answer could not be read: " + created.error().message());
  const tarnex_json::Value answer = created ? std::move(*created) : tarnex_json::Value::object();
  out << "job_id=" << string_or(answer, "job_id", job_id) << '\n'
      << "target_count=" << count_or_zero(answer, "target_count") << '\n';
  out.flush();

  auto lines = read_output_lines(command, job_id);
  if (!lines) {
    warn(err, "job " + job_id + " created, but its output could not be read: " + lines.error().message());
    return {};
  }
  for (const std::string& line : *lines) out << line << '\n';
  out.flush();
  return {};
}

}  // namespace tarnex_cli
