#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tarnex/base/time.h"
#include "tarnex/core/identity.h"
#include "tarnex/protocol/task.h"
#include "tarnex/runner/envelope.h"

// Tests that stand in for the controller sign their tasks here, over what the agent will receive.
namespace tarnex_cli_test {

// The controller's signature over the envelope and task exactly as they go on the wire (the
// envelope's own signature member is ignored).
inline std::string sign_task(const tarnex_protocol::SignedTaskEnvelopeWire& wire, const tarnex_protocol::TaskWire& task,
                             const std::string& private_key_hex) {
  auto target = tarnex_domain::agent::AgentId::new_(wire.target_agent_id);
  if (!target) {
    ADD_FAILURE() << "a task for a blank agent id cannot be signed";
    return "";
  }
  const tarnex_domain::job::TaskEnvelope envelope{wire.job_id,
                                                  wire.task_id,
                                                  std::move(*target),
                                                  wire.nonce,
                                                  wire.payload_hash,
                                                  std::nullopt,
                                                  tarnex_base::time::from_epoch_millis(wire.issued_at_ms),
                                                  tarnex_base::time::from_epoch_millis(wire.expires_at_ms)};
  auto signature =
      tarnex_core::identity::sign_challenge(private_key_hex, tarnex_runner::received_task_text(envelope, task));
  if (!signature) {
    ADD_FAILURE() << "cannot sign with the controller's key";
    return "";
  }
  return *signature;
}

}  // namespace tarnex_cli_test
