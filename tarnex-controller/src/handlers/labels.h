#pragma once

#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/domain/agent.h"

// The labels an operator sends, checked as agent labels. An enrollment token's default labels
// are read by tarnex_store::parse_default_labels, which the command line shares.
namespace tarnex_controller {

// The labels of a label-update request, in order; the first refused pair is
// ControllerError::Store(Domain) with the agent error's message.
tarnex::Result<std::vector<tarnex_domain::agent::AgentLabel>, ControllerError> labels_from_request(
    const std::vector<AgentLabelResponse>& labels);

}  // namespace tarnex_controller
