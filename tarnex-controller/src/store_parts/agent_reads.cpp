#include "store_parts/agent_reads.h"

#include <string>
#include <utility>

#include "tarnex/core/logging.h"
#include "tarnex/store/store_error.h"

namespace tarnex_controller {

namespace {

namespace agent = tarnex_domain::agent;
namespace time = tarnex_base::time;

ControllerError from_store(tarnex_store::StoreError error) { return ControllerError::store(std::move(error)); }

}  // namespace

tarnex::Result<void, ControllerError> mark_stale_agents_offline_for_inventory(tarnex_store::SqliteStore& store,
                                                                              time::TimePoint now) {
  // Near the clock's lower end the cut-off cannot be formed; the epoch stands in for it.
  const time::TimePoint epoch{};
  const time::TimePoint cutoff = now - epoch < kStaleAfter ? epoch : now - kStaleAfter;
  const std::uint64_t changed = TARNEX_TRY_MAP(store.mark_stale_agents_offline(cutoff, now), from_store);
  if (changed > 0) {
    tarnex_core::logging::info("tarnex_controller", "stale_agents_marked_offline", {{"offline_count", changed}});
  }
  return {};
}

tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> with_latest_facts(
    const std::optional<agent::Agent>& found, tarnex_store::SqliteStore& store) {
  if (!found) return std::optional<tarnex_store::AgentWithLatestFacts>();
  auto snapshot = TARNEX_TRY_MAP(store.latest_facts_snapshot(found->id.as_str()), from_store);
  std::optional<std::string> body;
  if (snapshot) body = std::move(snapshot->body);
  return std::optional<tarnex_store::AgentWithLatestFacts>(tarnex_store::AgentWithLatestFacts{*found, std::move(body)});
}

tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> find_agent(
    std::string_view agent_id, tarnex_store::SqliteStore& store, tarnex_base::time::TimePoint now) {
  TARNEX_TRY(mark_stale_agents_offline_for_inventory(store, now));
  const auto id = TARNEX_TRY_MAP(agent::AgentId::new_(std::string(agent_id)), [](const agent::AgentError& error) {
    return from_store(tarnex_store::from_agent_error(error));
  });
  return TARNEX_TRY_MAP(store.find_agent_with_latest_facts(id), from_store);
}

}  // namespace tarnex_controller
