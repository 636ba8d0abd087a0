#pragma once

// The records that benches fill a store with: an agent numbered like its siblings and a facts
// document of about the size agents send.

#include <string>

#include "tarnex/domain/agent.h"

namespace corvath_bench {

// "agent-<n>" on "host-<n>" with the label role=web, pending, its fingerprint unique to `n`.
inline tarnex_domain::agent::Agent numbered_agent(int n) {
  namespace agent = tarnex_domain::agent;
  const std::string digits = std::to_string(n);
  return agent::Agent{
      .id = agent::AgentId::new_("agent-" + digits).value(),
      .name = agent::AgentName::new_("host-" + digits).value(),
      .identity = agent::AgentIdentity{"pk", std::string(16 - digits.size(), 'a') + digits},
      .labels = {agent::AgentLabel::new_("role", "web").value()},
      .pinned_controller = std::nullopt,
      .last_seen_at = std::nullopt,
      .status = agent::AgentStatus::Pending,
  };
}

// A facts document of about the size agents send.
inline const std::string kFacts =
    R"({"hostname":"web-01","os":"linux","arch":"x86_64","kernel":"6.1.0-18-amd64",)"
    R"("cpu_count":8,"memory_total_bytes":25769803776,"uptime_seconds":123456,)"
    R"("ip_addresses":["10.0.0.5","fe80::1"],"packages":{"manager":"apt","count":812},)"
    R"("services":{"nginx":"active","sshd":"active","cron":"active"},"degraded":{"status":false},)"
    R"("disks":[{"mount":"/","total_bytes":268435456000,"used_bytes":17179869184}],)"
    R"("labels":"role=web","padding":"................................................"})";

}  // namespace corvath_bench
