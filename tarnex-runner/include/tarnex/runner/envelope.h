#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tarnex/application/payload.h"
#include "tarnex/base/result.h"
#include "tarnex/domain/agent.h"
#include "tarnex/domain/job.h"
#include "tarnex/protocol/task.h"
#include "tarnex/runner/runner_error.h"

// The checks a signed task passes before the agent runs it.
namespace tarnex_runner {

// The task nonces this process has accepted. Never cleared and never stored: a restarted
// agent takes a task again as long as it has not expired.
class NonceReplayGuard {
 public:
  // Adds the nonce, or fails with ReplayedNonce when it was accepted before (nothing changes).
  tarnex::Result<void, RunnerError> accept_once(std::string_view nonce);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> accepted_;
};

// The limits the agent obeys from a task body, as the signed text names them.
tarnex_application::TaskBodyLimits task_body_limits(const tarnex_protocol::TaskWire& task);

// The text the controller's signature must cover for this envelope and body:
// signed_task_text over the envelope as received and the body's limits.
std::string received_task_text(const tarnex_domain::job::TaskEnvelope& envelope,
                               const tarnex_protocol::TaskWire& task);

// In order, the first failure deciding: the target is this agent, the envelope has not expired
// (`now` at full clock resolution; equal counts as expired), it is signed, the signature over
// received_task_text (every envelope member and body limit) verifies with the controller's
// key, payload_hash is the canonical text of this task body for this agent and no other body
// shares it, and the nonce is new. Only an envelope that passed every other check uses up its
// nonce.
tarnex::Result<void, RunnerError> verify_signed_envelope_once(const tarnex_domain::job::TaskEnvelope& envelope,
                                                              const tarnex_protocol::TaskWire& task,
                                                              const tarnex_domain::agent::AgentId& my_agent_id,
                                                              std::chrono::system_clock::time_point now,
                                                              std::string_view verification_key_hex,
                                                              NonceReplayGuard& guard);

}  // namespace tarnex_runner
