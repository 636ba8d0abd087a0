#include "tarnex/application/dispatch.h"

namespace tarnex_application {

using tarnex_domain::agent::AgentStatus;

DispatchTargets select_dispatch_targets(std::span<const tarnex_domain::agent::Agent> agents,
                                        const tarnex_domain::selector::Selector& selector) {
  DispatchTargets out;
  for (const auto& agent : agents) {
    if (!selector.matches(agent)) continue;
    ++out.matched_count;
    if (agent.status == AgentStatus::Disabled) {
      ++out.disabled_count;
      continue;
    }
    if (agent.status == AgentStatus::Offline) ++out.offline_count;
    out.targets.push_back(agent);
  }
  return out;
}

}  // namespace tarnex_application
