#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnex/application/payload.h"
#include "tarnex/base/result.h"
#include "tarnex/core/identity.h"
#include "tarnex/domain/agent.h"
#include "tarnex/domain/job.h"

// Steps shared by the three job-creating use cases. They work in memory only; nothing here
// touches a repository.
namespace tarnex_application::job_steps {

// Every target through the agent id rule, in order; the first blank one fails.
tarnex::Result<std::vector<tarnex_domain::agent::AgentId>, tarnex_domain::agent::AgentError> validate_targets(
    const std::vector<std::string>& targets);

std::vector<tarnex_domain::job::JobTarget> job_targets(const std::vector<tarnex_domain::agent::AgentId>& targets);

// What every envelope of one job shares, the limits its task body will carry included.
struct EnvelopeSpec {
  std::string_view job_id;
  std::string_view nonce_prefix;
  std::chrono::system_clock::time_point issued_at;
  std::chrono::system_clock::time_point expires_at;
  std::string_view signing_key;
  TaskBodyLimits limits;
};

// The canonical payload text for (agent id, index).
using PayloadText = std::function<std::string(std::string_view agent_id, std::uint64_t index)>;

using EnvelopeError = std::variant<tarnex_domain::job::JobError, tarnex_core::identity::IdentityError>;

// One signed envelope per target, in target order: task id "{job}-task-{i}", nonce
// "{prefix}-{i}", the payload text as payload_hash, and the key's signature over the
// envelope's signed_task_text with the task body's limits. The times are cut to the whole second
// below them: assignments are stored to the second and delivered from the store, and the agent
// checks the signature over the times it receives. For each target the signing comes before
// the envelope's own checks; the first failure ends the walk.
tarnex::Result<std::vector<tarnex_domain::job::TaskEnvelope>, EnvelopeError> sign_envelopes(
    const EnvelopeSpec& spec, const std::vector<tarnex_domain::agent::AgentId>& targets, const PayloadText& payload);

// "confirmed_high_risk={},confirmed_by={},target_count={}".
std::string approval_audit_text(bool confirmed_high_risk, std::string_view confirmed_by, std::size_t target_count);

// Stores the envelopes in order through any job repository; the first failure ends it.
template <class Repository>
auto save_assignments(Repository& repository, const std::vector<tarnex_domain::job::TaskEnvelope>& envelopes)
    -> decltype(repository.save_task_assignment(envelopes.front())) {
  for (const auto& envelope : envelopes) TARNEX_TRY(repository.save_task_assignment(envelope));
  return {};
}

// Maps an envelope failure onto a use case's Job or Signer variant.
template <class Error>
Error envelope_error(EnvelopeError error) {
  if (auto* job = std::get_if<tarnex_domain::job::JobError>(&error)) return Error::job(std::move(*job));
  return Error::signer(std::get<tarnex_core::identity::IdentityError>(std::move(error)));
}

}  // namespace tarnex_application::job_steps
