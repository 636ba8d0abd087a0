#include "store_parts/task_wire.h"

#include <string>

#include "tarnex/base/time.h"

namespace tarnex_controller {

tarnex_protocol::SignedTaskEnvelopeWire task_envelope_to_wire(const tarnex_domain::job::TaskEnvelope& envelope) {
  namespace time = tarnex_base::time;
  return tarnex_protocol::SignedTaskEnvelopeWire{envelope.job_id,
                                                 envelope.task_id,
                                                 envelope.agent_id.as_str(),
                                                 time::epoch_millis(envelope.issued_at),
                                                 time::epoch_millis(envelope.expires_at),
                                                 envelope.nonce,
                                                 envelope.payload_hash,
                                                 envelope.signature.value_or(std::string())};
}

}  // namespace tarnex_controller
