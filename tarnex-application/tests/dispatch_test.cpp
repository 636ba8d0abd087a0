#include "tarnex/application/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnex/application/job_output.h"

namespace tarnex_application {
namespace {

using tarnex_domain::agent::Agent;
using tarnex_domain::agent::AgentId;
using tarnex_domain::agent::AgentLabel;
using tarnex_domain::agent::AgentName;
using tarnex_domain::agent::AgentStatus;
using tarnex_domain::selector::Selector;

Agent agent(const std::string& name, AgentStatus status, std::vector<std::pair<const char*, const char*>> labels) {
  Agent a{AgentId::new_("id-" + name).value(), AgentName::new_(name).value(), {"pk", "fp"}, {}, {}, {}, status};
  for (const auto& [k, v] : labels) a.labels.push_back(AgentLabel::new_(k, v).value());
  return a;
}

std::vector<std::string> names(const DispatchTargets& targets) {
  std::vector<std::string> out;
  for (const auto& a : targets.targets) out.push_back(a.name.as_str());
  return out;
}

const std::vector<Agent> kInventory = {
    agent("w1", AgentStatus::Online, {{"role", "web"}}),
    agent("db", AgentStatus::Online, {{"role", "db"}}),
    agent("w2", AgentStatus::Disabled, {{"role", "web"}, {"env", "prod"}}),
    agent("w3", AgentStatus::Offline, {{"env", "prod"}, {"role", "web"}}),
    agent("w4", AgentStatus::Pending, {{"role", "web"}}),
    agent("e1", AgentStatus::Busy, {{"tier", "edge"}}),
    agent("e2", AgentStatus::Degraded, {{"tier", "edge"}}),
    agent("e3", AgentStatus::Disabled, {{"tier", "edge"}}),
};

TEST(SelectDispatchTargets, DropsDisabledKeepsOfflineAndInputOrder) {
  struct Case {
    const char* selector;
    std::vector<std::string> targets;
    std::size_t matched, disabled, offline;
  };
  const Case cases[] = {
      {"role=web", {"w1", "w3", "w4"}, 4, 1, 1},
      {"role=web,env=prod", {"w3"}, 2, 1, 1},
      {"agent:w2", {}, 1, 1, 0},
      {"agent:db", {"db"}, 1, 0, 0},
      {"role=cache", {}, 0, 0, 0},
      // Busy and degraded agents receive the task like online ones.
      {"tier=edge", {"e1", "e2"}, 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const auto out = select_dispatch_targets(kInventory, Selector::parse(c.selector).value());
    EXPECT_EQ(names(out), c.targets);
    EXPECT_EQ(out.matched_count, c.matched);
    EXPECT_EQ(out.disabled_count, c.disabled);
    EXPECT_EQ(out.offline_count, c.offline);
  }
}

TEST(JobOutputStream, WordsAreExact) {
  EXPECT_EQ(output_stream_as_str(JobOutputStream::Stdout), "stdout");
  EXPECT_EQ(output_stream_as_str(JobOutputStream::Stderr), "stderr");
  EXPECT_EQ(parse_output_stream("stderr"), JobOutputStream::Stderr);
  EXPECT_EQ(parse_output_stream("Stdout"), std::nullopt);
}

}  // namespace
}  // namespace tarnex_application
