#include "tarnex/application/payload.h"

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

}  // namespace tarnex_application
