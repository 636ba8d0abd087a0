#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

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

// In order, the first failure deciding: the target is this agent, the envelope has not expired
// (`now` at full clock resolution; equal counts as expired), it is signed, the signature over
// payload_hash verifies with the controller's key, payload_hash is the canonical text of this
// task body for this agent and no other body shares it, and the nonce is new. Only an envelope that passed every other
// check uses up its nonce.
tarnex::Result<void, RunnerError> verify_signed_envelope_once(const tarnex_domain::job::TaskEnvelope& envelope,
                                                              const tarnex_protocol::TaskWire& task,
                                                              const tarnex_domain::agent::AgentId& my_agent_id,
                                                              std::chrono::system_clock::time_point now,
                                                              std::string_view verification_key_hex,
                                                              NonceReplayGuard& guard);

}  // namespace tarnex_runner
