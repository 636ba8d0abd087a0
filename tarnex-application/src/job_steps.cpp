#include "tarnex/application/job_steps.h"

namespace tarnex_application::job_steps {

using tarnex_domain::agent::AgentId;
using tarnex_domain::job::non_empty;
using tarnex_domain::job::TaskEnvelope;

tarnex::Result<std::vector<AgentId>, tarnex_domain::agent::AgentError> validate_targets(
    const std::vector<std::string>& targets) {
  std::vector<AgentId> out;
  out.reserve(targets.size());
  for (const std::string& target : targets) out.push_back(TARNEX_TRY(AgentId::new_(target)));
  return out;
}

std::vector<tarnex_domain::job::JobTarget> job_targets(const std::vector<AgentId>& targets) {
  std::vector<tarnex_domain::job::JobTarget> out;
  out.reserve(targets.size());
  for (const AgentId& target : targets) out.push_back({target.as_str()});
  return out;
}

namespace {

std::string numbered(std::string_view base, std::string_view separator, std::uint64_t index) {
  std::string out(base);
  out.append(separator);
  out.append(std::to_string(index));
  return out;
}

// The whole second at or below `at`, as the store keeps it; the store keeps no time before the
// epoch, and neither does this.
std::chrono::system_clock::time_point whole_second(std::chrono::system_clock::time_point at) {
  const std::chrono::system_clock::time_point epoch{};
  return at < epoch ? epoch : std::chrono::floor<std::chrono::seconds>(at);
}

tarnex::Result<TaskEnvelope, EnvelopeError> sign_one(const EnvelopeSpec& spec,
                                                     const tarnex_core::identity::SigningKey& key,
                                                     const AgentId& target, std::uint64_t index,
                                                     const PayloadText& payload) {
  TaskEnvelope envelope{
      .job_id = std::string(spec.job_id),
      .task_id = numbered(spec.job_id, "-task-", index),
      .agent_id = target,
      .nonce = numbered(spec.nonce_prefix, "-", index),
      .payload_hash = payload(target.as_str(), index),
      .signature = std::nullopt,
      .issued_at = whole_second(spec.issued_at),
      .expires_at = whole_second(spec.expires_at),
  };
  auto as_envelope_error = [](auto e) { return EnvelopeError(std::move(e)); };
  std::string signature = TARNEX_TRY_MAP(key.sign(signed_task_text(envelope, spec.limits)), as_envelope_error);
  envelope.job_id = TARNEX_TRY_MAP(non_empty(std::move(envelope.job_id), "job id"), as_envelope_error);
  envelope.task_id = TARNEX_TRY_MAP(non_empty(std::move(envelope.task_id), "task id"), as_envelope_error);
  envelope.nonce = TARNEX_TRY_MAP(non_empty(std::move(envelope.nonce), "task nonce"), as_envelope_error);
  envelope.signature = TARNEX_TRY_MAP(non_empty(std::move(signature), "task signature"), as_envelope_error);
  return envelope;
}

}  // namespace

tarnex::Result<std::vector<TaskEnvelope>, EnvelopeError> sign_envelopes(const EnvelopeSpec& spec,
                                                                        const std::vector<AgentId>& targets,
                                                                        const PayloadText& payload) {
  std::vector<TaskEnvelope> out;
  if (targets.empty()) return out;
  // Built once for the whole job: making the key ready costs about as much as a signature.
  const auto key = TARNEX_TRY_MAP(tarnex_core::identity::SigningKey::from_private_hex(spec.signing_key),
                                  [](auto e) { return EnvelopeError(std::move(e)); });
  out.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) out.push_back(TARNEX_TRY(sign_one(spec, key, targets[i], i, payload)));
  return out;
}

std::string approval_audit_text(bool confirmed_high_risk, std::string_view confirmed_by, std::size_t target_count) {
  std::string out("confirmed_high_risk=");
  out.append(confirmed_high_risk ? "true" : "false");
  out.append(",confirmed_by=");
  out.append(confirmed_by);
  out.append(",target_count=");
  out.append(std::to_string(target_count));
  return out;
}

}  // namespace tarnex_application::job_steps
