#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tarnex/domain/agent.h"
#include "tarnex/domain/selector.h"

namespace tarnex_application {

// The agents a selector picks out of an inventory. Disabled agents are counted but never
// targeted; offline ones stay targets (the task waits until they connect), so
// targets.size() == matched_count - disabled_count.
struct DispatchTargets {
  std::vector<tarnex_domain::agent::Agent> targets;
  std::size_t matched_count = 0;
  std::size_t disabled_count = 0;
  std::size_t offline_count = 0;
};

// Walks the inventory in order; the targets keep that order.
DispatchTargets select_dispatch_targets(std::span<const tarnex_domain::agent::Agent> agents,
                                        const tarnex_domain::selector::Selector& selector);

}  // namespace tarnex_application
