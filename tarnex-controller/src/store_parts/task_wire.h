#pragma once

#include "tarnex/domain/job.h"
#include "tarnex/protocol/task.h"

// A stored task envelope in the form it travels in: what job creation answers with and what a
// session sends to the agent.
namespace tarnex_controller {

// The envelope as it travels: times in milliseconds since the epoch, a missing signature as "".
tarnex_protocol::SignedTaskEnvelopeWire task_envelope_to_wire(const tarnex_domain::job::TaskEnvelope& envelope);

}  // namespace tarnex_controller
