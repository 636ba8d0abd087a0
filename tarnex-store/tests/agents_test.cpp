#include <tuple>

#include "tarnex/application/dispatch.h"
#include "tarnex/testing/store_fixture.h"

namespace tarnex_store::testing {
namespace {

namespace agent = tarnex_domain::agent;
using agent::AgentStatus;

TEST_F(StoreTest, AgentRoundTripsWithLabelsAndPin) {
  auto a = numbered_agent(1);
  a.labels = {agent::AgentLabel::new_("role", "web").value(),
              agent::AgentLabel::new_("env", "prod").value()};
  a.pinned_controller = "controller-key";
  a.last_seen_at = at(1234) + std::chrono::milliseconds(900);
  a.status = AgentStatus::Online;
  must(store_.save_agent(a));
  must(store_.insert_agent(numbered_agent(2)));

  EXPECT_EQ(raw().scalar("SELECT labels, last_seen_at, pinned_controller FROM agents "
                         "WHERE id = 'agent-2'"),
            "|NULL|");
  auto expected = a;
  expected.last_seen_at = at(1234);
  EXPECT_EQ(must(store_.find_agent_by_id("agent-1")), std::optional(expected));
  EXPECT_EQ(must(store_.find_agent_by_id("agent-9")), std::nullopt);
  EXPECT_EQ(debug_of(store_.find_agent_by_id(" \t")), "Domain(\"agent id cannot be empty\")");
  const auto second = must(store_.find_by_id(agent::AgentId::new_("agent-2").value()));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->labels.empty());
  EXPECT_EQ(second->pinned_controller, std::nullopt);
  EXPECT_EQ(second->last_seen_at, std::nullopt);
}

TEST_F(StoreTest, AnyConstraintFailureOfAnInsertIsDuplicateAgent) {
  add_agents(1);
  const auto original = numbered_agent(1);
  const agent::Agent clashes[] = {
      make_agent("agent-1", "other-name", "bbbbbbbbbbbbbbbb"),              // id
      make_agent("agent-x", original.name.as_str(), "bbbbbbbbbbbbbbbb"),    // name
      make_agent("agent-y", "other-name", original.identity.fingerprint),  // fingerprint
  };
  for (const auto& clash : clashes) {
    SCOPED_TRACE(clash.id.as_str());
    EXPECT_EQ(debug_of(store_.insert_agent(clash)), "DuplicateAgent");
  }
  EXPECT_EQ(must(store_.list_agents()), std::vector<agent::Agent>{original});
}

TEST_F(StoreTest, AgentsAreListedByNameInBinaryOrder) {
  EXPECT_TRUE(must(store_.list_agents()).empty());
  must(store_.insert_agent(make_agent("1", "web", "aaaaaaaaaaaaaaa1")));
  must(store_.insert_agent(make_agent("2", "Zeta", "aaaaaaaaaaaaaaa2")));
  must(store_.insert_agent(make_agent("3", "alpha", "aaaaaaaaaaaaaaa3")));
  std::vector<std::string> names;
  for (const auto& a : must(store_.list())) names.push_back(a.name.as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "web"}));
}

// A selector job reads only the agents that its selector may match, and picks from them exactly
// the targets (and counts) that it picked from the whole fleet. The fixture holds near misses
// whose labels text contains a wanted label without holding it, and a label line that ends in a
// carriage return.
TEST_F(StoreTest, SelectorCandidatesPickTheSameTargetsAsTheWholeFleet) {
  add_agents(8);
  RawDb db = raw();
  db.exec("UPDATE agents SET labels = 'role=web\nenv=prod', status = 'online' WHERE id = 'agent-1';"
          "UPDATE agents SET labels = 'role=web', status = 'disabled' WHERE id = 'agent-2';"
          "UPDATE agents SET labels = 'role=webserver' WHERE id = 'agent-3';"
          "UPDATE agents SET labels = 'xrole=web', status = 'offline' WHERE id = 'agent-4';"
          "UPDATE agents SET labels = 'env=prod\nrole=web', status = 'offline' WHERE id = 'agent-5';"
          "UPDATE agents SET labels = 'role=web' || char(13) || char(10) || 'env=prod' WHERE id = 'agent-7';"
          "UPDATE agents SET labels = 'team=a/b' WHERE id = 'agent-8'");
  struct Case {
    std::string selector;
    std::size_t candidates;
  };
  const Case cases[] = {
      {"role=web", 6},           {"role=web,env=prod", 3}, {"env=prod", 3},
      {"agent:host-3", 1},       {"agent:host-9", 0},      {"role=db", 0},
      {"team=a", 1},             {"team=a/b", 1},
      // Past the labels that the statement tests, the caller's match still decides.
      {"role=web,role=web,role=web,role=web,role=web,role=web,role=web,role=web,env=dev", 6},
  };
  const auto fleet = must(store_.list_agents());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const auto chosen = tarnex_domain::selector::Selector::parse(c.selector).value();
    const auto candidates = must(store_.list_selector_candidates(chosen));
    EXPECT_EQ(candidates.size(), c.candidates);
    const auto picked = tarnex_application::select_dispatch_targets(candidates, chosen);
    const auto whole = tarnex_application::select_dispatch_targets(fleet, chosen);
    EXPECT_EQ(picked.targets, whole.targets);
    EXPECT_EQ(std::tie(picked.matched_count, picked.disabled_count, picked.offline_count),
              std::tie(whole.matched_count, whole.disabled_count, whole.offline_count));
  }
  // A faulty row among the candidates still fails the read.
  db.exec("UPDATE agents SET labels = 'role=web\nbroken' WHERE id = 'agent-6'");
  EXPECT_EQ(debug_of(store_.list_selector_candidates(tarnex_domain::selector::Selector::parse("role=web").value())),
            "Domain(\"invalid label storage: broken\")");
}

TEST_F(StoreTest, StoredStatusWordsReadLeniently) {
  add_agents(1);
  RawDb db = raw();
  const std::pair<const char*, AgentStatus> cases[] = {
      {"pending", AgentStatus::Pending},   {"online", AgentStatus::Online},
      {"busy", AgentStatus::Busy},         {"degraded", AgentStatus::Degraded},
      {"offline", AgentStatus::Offline},   {"disabled", AgentStatus::Disabled},
      {"Online", AgentStatus::Pending},    {"retired", AgentStatus::Pending},
  };
  for (const auto& [word, status] : cases) {
    SCOPED_TRACE(word);
    db.exec(std::string("UPDATE agents SET status = '") + word + "'");
    EXPECT_EQ(must(store_.list_agents()).at(0).status, status);
  }
  db.exec("UPDATE agents SET last_seen_at = -5");
  EXPECT_EQ(must(store_.list_agents()).at(0).last_seen_at, std::optional(at(0)));
}

// Rows that only a hand edit can produce: the first failing rule decides the message, and one
// bad row fails the whole listing.
TEST_F(StoreTest, RowsThatFailRevalidationFailTheRead) {
  struct Case {
    const char* set;
    const char* error;
  };
  const Case cases[] = {
      // Labels are checked first, even when other columns are bad too.
      {"labels = 'role', name = ''", "Domain(\"invalid label storage: role\")"},
      {"pinned_controller = ' ', id = ' '", "Domain(\"controller public key cannot be empty\")"},
      {"id = ' ', name = ''", "Domain(\"agent id cannot be empty\")"},
      {"name = 'web 01', public_key = ' '", "Domain(\"invalid agent name: web 01\")"},
      {"public_key = '  ', fingerprint = 'abc'", "Domain(\"agent public key cannot be empty\")"},
      {"fingerprint = 'abc'", "Domain(\"invalid agent fingerprint: abc\")"},
      {"fingerprint = 'aaaaaaaaaaaaaaaaaaaag'", "Domain(\"invalid agent fingerprint: "
                                                "aaaaaaaaaaaaaaaaaaaag\")"},
      // Every column is read before any rule runs.
      {"labels = 'role', last_seen_at = 'yesterday'",
       "Sqlite(code=20, extended_code=20, message=\"column last_seen_at holds TEXT, expected "
       "INTEGER\")"},
      {"labels = x'41'", "Sqlite(code=20, extended_code=20, message=\"column labels holds BLOB, "
                         "expected TEXT\")"},
      {"last_seen_at = 1.5", "Sqlite(code=20, extended_code=20, message=\"column last_seen_at "
                             "holds REAL, expected INTEGER\")"},
      {"name = CAST(x'ff41' AS TEXT)", "Sqlite(code=20, extended_code=20, message=\"invalid "
                                        "UTF-8 in column name\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    {
      RawDb db = raw();
      db.exec("DELETE FROM agents");
      must(store_.insert_agent(numbered_agent(1)));
      must(store_.insert_agent(numbered_agent(2)));
      db.exec(std::string("UPDATE agents SET ") + c.set + " WHERE id = 'agent-2'");
    }
    EXPECT_EQ(debug_of(store_.list_agents()), c.error);
  }
}

TEST_F(StoreTest, StatusUpdatesRespectDisabledAndStaleRules) {
  add_agents(6);
  RawDb db = raw();
  db.exec("UPDATE agents SET status = 'disabled', last_seen_at = 10 WHERE id = 'agent-2';"
          "UPDATE agents SET status = 'busy', last_seen_at = 99 WHERE id = 'agent-3';"
          "UPDATE agents SET status = 'degraded', last_seen_at = 100 WHERE id = 'agent-4';"
          "UPDATE agents SET status = 'offline', last_seen_at = 1 WHERE id = 'agent-5';"
          "UPDATE agents SET status = 'online' WHERE id = 'agent-6'");

  EXPECT_TRUE(must(store_.mark_agent_online("agent-1", at(50))));
  EXPECT_FALSE(must(store_.mark_agent_online("agent-2", at(50))));
  EXPECT_FALSE(must(store_.mark_agent_degraded("agent-2", at(50))));
  EXPECT_FALSE(must(store_.mark_agent_online("agent-9", at(50))));
  EXPECT_EQ(db.scalar("SELECT status, last_seen_at FROM agents WHERE id = 'agent-2'"),
            "disabled|10");

  // Strictly before the cut-off: agent-4, seen at the cut-off second, stays; agent-6 was
  // never seen; offline and disabled agents are left alone.
  EXPECT_EQ(must(store_.mark_stale_agents_offline(at(100), at(190))), 2u);
  // Only the changed rows take the caller's now as updated_at.
  EXPECT_EQ(db.rows("SELECT id, status FROM agents WHERE updated_at = 190 ORDER BY id"),
            (std::vector<std::string>{"agent-1|offline", "agent-3|offline"}));
  EXPECT_EQ(db.scalar("SELECT status FROM agents WHERE id = 'agent-4'"), "degraded");
  EXPECT_EQ(db.scalar("SELECT status FROM agents WHERE id = 'agent-6'"), "online");

  EXPECT_TRUE(must(store_.mark_agent_degraded("agent-5", at(300))));
  EXPECT_EQ(db.scalar("SELECT status, last_seen_at FROM agents WHERE id = 'agent-5'"),
            "degraded|300");
}

TEST_F(StoreTest, RevocationLabelsAndIdentity) {
  add_agents(1);
  RawDb db = raw();
  db.exec("UPDATE agents SET public_key = ' ', fingerprint = 'not-hex'");
  // The identity is handed out as stored, without the domain rules.
  EXPECT_EQ(must(store_.find_agent_identity("agent-1")),
            std::optional(agent::AgentIdentity{" ", "not-hex"}));

  EXPECT_TRUE(must(store_.revoke_agent_key("agent-1")));
  EXPECT_TRUE(must(store_.revoke_agent_key(agent::AgentId::new_("agent-1").value())));
  EXPECT_FALSE(must(store_.revoke_agent_key("agent-9")));
  EXPECT_EQ(must(store_.find_agent_identity("agent-1")), std::nullopt);
  EXPECT_EQ(must(store_.find_agent_identity("agent-9")), std::nullopt);

  const std::vector<agent::AgentLabel> labels = {agent::AgentLabel::new_("role", "db").value()};
  EXPECT_TRUE(must(store_.update_agent_labels("agent-1", labels)));
  EXPECT_FALSE(must(store_.update_agent_labels(agent::AgentId::new_("x").value(), labels)));
  EXPECT_EQ(db.scalar("SELECT status, labels FROM agents"), "disabled|role=db");
}

}  // namespace
}  // namespace tarnex_store::testing
