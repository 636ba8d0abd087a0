#include <tarnex/domain/agent.h>
#include <tarnex/domain/policy.h>
#include <tarnex/domain/runbook.h>
#include <tarnex/domain/selector.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using tarnex_domain::agent::Agent;
using tarnex_domain::agent::AgentId;
using tarnex_domain::agent::AgentLabel;
using tarnex_domain::agent::AgentName;
using tarnex_domain::agent::AgentStatus;

// An inventory shaped like a real fleet: four labels per agent, a tenth of them web.
std::vector<Agent> make_inventory(std::size_t count) {
  static const char* const kRoles[] = {"web", "db", "cache", "queue", "batch",
                                       "api", "auth", "log", "mail", "dns"};
  static const char* const kEnvs[] = {"prod", "staging", "dev"};
  std::vector<Agent> agents;
  agents.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    std::vector<AgentLabel> labels = {
        AgentLabel::new_("role", kRoles[i % 10]).value(),
        AgentLabel::new_("env", kEnvs[i % 3]).value(),
        AgentLabel::new_("zone", "zone-" + std::to_string(i % 7)).value(),
        AgentLabel::new_("team/owner", "team-" + std::to_string(i % 13)).value(),
    };
    agents.push_back(Agent{AgentId::new_("agent-" + n).value(), AgentName::new_("host-" + n).value(),
                           {std::string(64, 'a'), std::string(64, 'b')}, std::move(labels),
                           std::nullopt, std::nullopt, AgentStatus::Online});
  }
  return agents;
}

void run_selector(benchmark::State& state, const char* text) {
  const std::vector<Agent> agents = make_inventory(10000);
  const auto selector = tarnex_domain::selector::Selector::parse(text).value();
  for (auto _ : state) {
    std::size_t matched = 0;
    for (const Agent& agent : agents) matched += selector.matches(agent) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
}

void BM_SelectorMatch10kOneLabel(benchmark::State& state) { run_selector(state, "role=web"); }
void BM_SelectorMatch10kThreeLabels(benchmark::State& state) {
  run_selector(state, "env=prod,role=web,zone=zone-3");
}
void BM_SelectorMatch10kByName(benchmark::State& state) { run_selector(state, "agent:host-9999"); }

void BM_SelectorParse(benchmark::State& state) {
  for (auto _ : state) {
    auto selector = tarnex_domain::selector::Selector::parse("env=prod,role=web,zone=zone-3");
    benchmark::DoNotOptimize(selector);
  }
}

std::string make_runbook(int tasks) {
  std::string doc =
      "# baseline for the web tier\n"
      "apiVersion: tarnex/v1\n"
      "kind: Runbook\n"
      "metadata:\n"
      "  name: web-baseline\n"
      "spec:\n"
      "  targets:\n"
      "    selector: role=web,env=prod\n"
      "  tasks:\n";
  for (int i = 0; i < tasks; ++i) {
    std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        doc += "    - id: pkg-" + n + "\n      package:\n        name: pkg" + n +
               "\n        state: present\n";
        break;
      case 1:
        doc += "    - id: file-" + n + "\n      file.copy:\n        dest: /etc/app/conf-" + n +
               ".ini\n        content: key=value-" + n + "  # generated\n        mode: 0644\n";
        break;
      default:
        doc += "    - id: svc-" + n + "\n      service:\n        name: svc" + n +
               "\n        state: restarted\n        enabled: true\n";
        break;
    }
  }
  return doc;
}

std::string make_policy(int checks) {
  std::string doc =
      "apiVersion: tarnex/v1\n"
      "kind: Policy\n"
      "metadata:\n"
      "  name: web-drift\n"
      "spec:\n"
      "  selector:\n"
      "    matchLabels:\n"
      "      role: web\n"
      "      env: prod\n"
      "  checks:\n";
  for (int i = 0; i < checks; ++i) {
    std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        doc += "    - id: file-" + n + "\n      file:\n        path: /etc/app/conf-" + n +
               ".ini\n        sha256: " + std::string(64, 'c') + "\n";
        break;
      case 1:
        doc += "    - id: pkg-" + n + "\n      package:\n        name: pkg" + n +
               "\n        state: present\n";
        break;
      default:
        doc += "    - id: svc-" + n + "\n      service:\n        name: svc" + n +
               "\n        state: running\n";
        break;
    }
  }
  doc += "remediation:\n  approvalRequired: true\n";
  return doc;
}

void BM_RunbookParse(benchmark::State& state) {
  const std::string doc = make_runbook(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto runbook = tarnex_domain::runbook::parse_runbook_document(doc);
    if (!runbook) state.SkipWithError("runbook did not parse");
    benchmark::DoNotOptimize(runbook);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_PolicyParse(benchmark::State& state) {
  const std::string doc = make_policy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto policy = tarnex_domain::policy::parse_policy_document(doc);
    if (!policy) state.SkipWithError("policy did not parse");
    benchmark::DoNotOptimize(policy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(BM_SelectorMatch10kOneLabel);
BENCHMARK(BM_SelectorMatch10kThreeLabels);
BENCHMARK(BM_SelectorMatch10kByName);
BENCHMARK(BM_SelectorParse);
BENCHMARK(BM_RunbookParse)->Arg(3)->Arg(30)->Arg(300);
BENCHMARK(BM_PolicyParse)->Arg(3)->Arg(30)->Arg(300);
