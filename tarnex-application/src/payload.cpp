#include "tarnex/application/payload.h"

#include "tarnex/base/time.h"

namespace tarnex_application {
namespace {

std::string prefixed(std::string_view kind, std::uint64_t index, std::string_view agent_id) {
  std::string out(kind);
  out.push_back(':');
  out.append(std::to_string(index));
  out.push_back(':');
  out.append(agent_id);
  out.push_back(':');
  return out;
}

void append_member(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.push_back('=');
  out.append(std::to_string(value.size()));
  out.push_back(':');
  out.append(value);
  out.push_back('\n');
}

std::string number_or_empty(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

}  // namespace

std::string command_payload_hash(const tarnex_domain::job::CommandTask& task, std::string_view agent_id,
                                 std::uint64_t index) {
  return command_payload_hash(task.program, task.args, agent_id, index);
}

std::string command_payload_hash(std::string_view program, std::span<const std::string> args,
                                 std::string_view agent_id, std::uint64_t index) {
  std::string out = prefixed("command", index, agent_id);
  out.append(program);
  out.push_back(':');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.append(kArgumentSeparator);
    out.append(args[i]);
  }
  return out;
}

std::optional<std::string_view> command_payload_ambiguity(std::string_view program, std::span<const std::string> args) {
  if (program.find(':') != std::string_view::npos) return "command program cannot contain ':'";
  for (const std::string& arg : args) {
    if (arg.find(kArgumentSeparator) != std::string::npos) return "command argument cannot contain U+001F";
  }
  if (args.size() == 1 && args.front().empty()) return "a single empty command argument cannot be signed";
  return std::nullopt;
}

std::string runbook_payload_hash(std::string_view runbook_document, std::string_view agent_id, std::uint64_t index) {
  return prefixed("runbook", index, agent_id).append(runbook_document);
}

std::string drift_check_payload_hash(std::string_view policy_document, std::string_view agent_id,
                                     std::uint64_t index) {
  return prefixed("drift_check", index, agent_id).append(policy_document);
}

TaskBodyLimits command_task_limits(std::uint64_t timeout_ms, std::uint64_t max_output_bytes) {
  return TaskBodyLimits{timeout_ms, max_output_bytes, std::nullopt};
}

TaskBodyLimits runbook_task_limits(std::uint64_t timeout_ms, bool confirmed_high_risk) {
  return TaskBodyLimits{timeout_ms, std::nullopt, confirmed_high_risk};
}

TaskBodyLimits drift_check_task_limits() { return TaskBodyLimits{}; }

std::string signed_task_text(const tarnex_domain::job::TaskEnvelope& envelope, const TaskBodyLimits& limits) {
  using tarnex_base::time::epoch_millis;
  std::string out(kSignedTaskTextTag);
  out.push_back('\n');
  append_member(out, "payload", envelope.payload_hash);
  append_member(out, "job_id", envelope.job_id);
  append_member(out, "task_id", envelope.task_id);
  append_member(out, "target_agent_id", envelope.agent_id.as_str());
  append_member(out, "nonce", envelope.nonce);
  append_member(out, "issued_at_ms", std::to_string(epoch_millis(envelope.issued_at)));
  append_member(out, "expires_at_ms", std::to_string(epoch_millis(envelope.expires_at)));
  append_member(out, "timeout_ms", number_or_empty(limits.timeout_ms));
  append_member(out, "max_output_bytes", number_or_empty(limits.max_output_bytes));
  const std::string_view confirmed =
      !limits.confirmed_high_risk ? std::string_view() : (*limits.confirmed_high_risk ? "true" : "false");
  append_member(out, "confirmed_high_risk", confirmed);
  return out;
}

}  // namespace tarnex_application
