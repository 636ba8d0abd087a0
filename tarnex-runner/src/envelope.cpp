#include "tarnex/runner/envelope.h"

#include <optional>
#include <variant>

#include "tarnex/application/payload.h"
#include "tarnex/core/identity.h"

namespace tarnex_runner {

namespace {

// The target index between the first and second colon: ASCII digits only, fitting 64 bits.
// Anything looser (a sign, blanks, leading zeros) would let two texts name one index; leading
// zeros are caught by the byte comparison with the rebuilt text.
std::optional<std::uint64_t> target_index(std::string_view payload_hash) {
  const std::size_t first = payload_hash.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = payload_hash.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view digits = payload_hash.substr(first + 1, second - first - 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A command whose text it shares with another command is never run: the signature could have
// been made for the other one.
bool has_own_text(const tarnex_protocol::TaskWire& task) {
  const auto* command = std::get_if<tarnex_protocol::CommandTaskWire>(&task.value);
  return command == nullptr || !tarnex_application::command_payload_ambiguity(command->program, command->args);
}

std::string canonical_text(const tarnex_protocol::TaskWire& task, std::string_view agent_id, std::uint64_t index) {
  return std::visit(
      [&](const auto& body) -> std::string {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, tarnex_protocol::CommandTaskWire>) {
          return tarnex_application::command_payload_hash(body.program, body.args, agent_id, index);
        } else if constexpr (std::is_same_v<Body, tarnex_protocol::RunbookExecutionTaskWire>) {
          return tarnex_application::runbook_payload_hash(body.runbook_document, agent_id, index);
        } else {
          return tarnex_application::drift_check_payload_hash(body.policy_document, agent_id, index);
        }
      },
      task.value);
}

}  // namespace

tarnex_application::TaskBodyLimits task_body_limits(const tarnex_protocol::TaskWire& task) {
  return std::visit(
      [](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, tarnex_protocol::CommandTaskWire>) {
          return tarnex_application::command_task_limits(body.timeout_ms, body.max_output_bytes);
        } else if constexpr (std::is_same_v<Body, tarnex_protocol::RunbookExecutionTaskWire>) {
          return tarnex_application::runbook_task_limits(body.timeout_ms, body.confirmed_high_risk);
        } else {
          return tarnex_application::drift_check_task_limits();
        }
      },
      task.value);
}

std::string received_task_text(const tarnex_domain::job::TaskEnvelope& envelope,
                               const tarnex_protocol::TaskWire& task) {
  return tarnex_application::signed_task_text(envelope, task_body_limits(task));
}

tarnex::Result<void, RunnerError> NonceReplayGuard::accept_once(std::string_view nonce) {
  std::lock_guard lock(mutex_);
  if (!accepted_.emplace(nonce).second) return tarnex::Err(RunnerError::ReplayedNonce());
  return {};
}

tarnex::Result<void, RunnerError> verify_signed_envelope_once(const tarnex_domain::job::TaskEnvelope& envelope,
                                                              const tarnex_protocol::TaskWire& task,
                                                              const tarnex_domain::agent::AgentId& my_agent_id,
                                                              std::chrono::system_clock::time_point now,
                                                              std::string_view verification_key_hex,
                                                              NonceReplayGuard& guard) {
  using tarnex_domain::job::JobError;
  if (envelope.agent_id.as_str() != my_agent_id.as_str()) {
    return tarnex::Err(RunnerError::Job(JobError::target_agent_mismatch()));
  }
  if (now >= envelope.expires_at) return tarnex::Err(RunnerError::Job(JobError::expired_task()));
  if (!envelope.signature) return tarnex::Err(RunnerError::Job(JobError::unsigned_task()));
  const auto verified = tarnex_core::identity::verify_challenge_signature(
      verification_key_hex, received_task_text(envelope, task), *envelope.signature);
  if (!verified || !*verified) return tarnex::Err(RunnerError::InvalidSignature());
  const std::optional<std::uint64_t> index = target_index(envelope.payload_hash);
  if (!index || !has_own_text(task) || envelope.payload_hash != canonical_text(task, my_agent_id.as_str(), *index)) {
    return tarnex::Err(RunnerError::InvalidSignature());
  }
  return guard.accept_once(envelope.nonce);
}

}  // namespace tarnex_runner
