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

tarnex::Result<TaskEnvelope, EnvelopeError> sign_one(const EnvelopeSpec& spec, const AgentId& target,
                                                     std::uint64_t index, const PayloadText& payload) {
  std::string text = payload(target.as_str(), index);
  auto as_envelope_error = [](auto e) { return EnvelopeError(std::move(e)); };
  std::string signature =
      TARNEX_TRY_MAP(tarnex_core::identity::sign_challenge(spec.signing_key, text), as_envelope_error);
  std::string job_id = TARNEX_TRY_MAP(non_empty(std::string(spec.job_id), "job id"), as_envelope_error);
  std::string task_id = TARNEX_TRY_MAP(non_empty(numbered(spec.job_id, "-task-", index), "task id"), as_envelope_error);
  std::string nonce = TARNEX_TRY_MAP(non_empty(numbered(spec.nonce_prefix, "-", index), "task nonce"), as_envelope_error);
  std::string signed_text =
      TARNEX_TRY_MAP(non_empty(std::move(signature), "task signature"), as_envelope_error);
  TaskEnvelope envelope{
      .job_id = std::move(job_id),
      .task_id = std::move(task_id),
      .agent_id = target,
      .nonce = std::move(nonce),
      .payload_hash = std::move(text),
      .signature = std::move(signed_text),
      .issued_at = spec.issued_at,
      .expires_at = spec.expires_at,
  };
  return envelope;
}

}  // namespace

tarnex::Result<std::vector<TaskEnvelope>, EnvelopeError> sign_envelopes(const EnvelopeSpec& spec,
                                                                        const std::vector<AgentId>& targets,
                                                                        const PayloadText& payload) {
  std::vector<TaskEnvelope> out;
  out.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) out.push_back(TARNEX_TRY(sign_one(spec, targets[i], i, payload)));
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
