#include "handlers/labels.h"

#include <utility>

#include "tarnex/store/store_error.h"

namespace tarnex_controller {

namespace {

namespace agent = tarnex_domain::agent;

ControllerError from_store(tarnex_store::StoreError error) { return ControllerError::store(std::move(error)); }

}  // namespace

tarnex::Result<std::vector<agent::AgentLabel>, ControllerError> labels_from_request(
    const std::vector<AgentLabelResponse>& labels) {
  std::vector<agent::AgentLabel> out;
  out.reserve(labels.size());
  for (const auto& label : labels) {
    out.push_back(TARNEX_TRY_MAP(agent::AgentLabel::new_(label.key, label.value), [](const agent::AgentError& error) {
      return from_store(tarnex_store::from_agent_error(error));
    }));
  }
  return out;
}

}  // namespace tarnex_controller
