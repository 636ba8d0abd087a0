#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "session/agent_session.h"

namespace tarnex_controller {

// Whether a security event about the data that the session's own agent sent is written. The
// agent's event budget decides, so that an enrolled agent that keeps sending what is refused
// (output for another task, a report for another agent, texts over their bounds) cannot grow the
// audit table at the store's pace. An empty gate writes every event.
using ViolationGate = std::function<bool(std::string_view action)>;

// Stores one message of the data phase in one transaction; true when it ends the phase. The
// agent's security event after a delivered task is its refusal: the task's target is finished as
// failed. `checked` is what check_agent_data found on the session's thread: a refused message is
// recorded as its event instead, a dropped one leaves nothing; either still finishes what it
// answers. The events of refused data are written only as `admit` lets.
tarnex::Result<bool, ControllerError> handle_agent_task_data_message(tarnex_store::SqliteStore& store,
                                                                    std::string_view agent_id,
                                                                    const std::optional<DeliveredTask>& delivered,
                                                                    const tarnex_protocol::WireMessage& message,
                                                                    const DataCheck& checked,
                                                                    const ViolationGate& admit,
                                                                    tarnex_base::time::TimePoint now);

}  // namespace tarnex_controller
