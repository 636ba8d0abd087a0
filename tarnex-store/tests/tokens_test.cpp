#include <atomic>
#include <thread>

#include "tarnex/testing/store_fixture.h"

namespace tarnex_store::testing {
namespace {

using Kind = StoreError::Kind;

TEST_F(StoreTest, TokensAreListedNewestFirstWithoutHashes) {
  must(store_.insert_enrollment_token_hash("tok-a", "hash-a", "role=web", at(1000), 3));
  must(store_.insert_enrollment_token_hash("tok-b", "hash-b", "", at(-5), 0));
  must(store_.insert_enrollment_token_hash("tok-c", "hash-c", "", at(2000), 4'294'967'295u));
  RawDb db = raw();
  db.exec("UPDATE enrollment_tokens SET created_at = 50 WHERE id = 'tok-a'");
  db.exec("UPDATE enrollment_tokens SET created_at = 40, used_count = -3 WHERE id <> 'tok-a'");

  EXPECT_EQ(db.scalar("SELECT expires_at, max_uses FROM enrollment_tokens WHERE id = 'tok-b'"),
            "0|0");
  // Within one second the later insert comes first.
  EXPECT_EQ(must(store_.list_enrollment_tokens()),
            (std::vector<EnrollmentTokenRecord>{
                {"tok-a", "role=web", at(1000), 3, 0, false},
                {"tok-c", "", at(2000), 4'294'967'295u, 0, false},
                {"tok-b", "", at(0), 0, 0, false},
            }));

  const auto repeated_id = store_.insert_enrollment_token_hash("tok-a", "hash-z", "", at(1), 1);
  EXPECT_EQ(debug_of(repeated_id),
            "ConstraintViolation(\"UNIQUE constraint failed: enrollment_tokens.id\")");
  const auto repeated_hash = store_.insert_enrollment_token_hash("tok-z", "hash-a", "", at(1), 1);
  EXPECT_EQ(debug_of(repeated_hash),
            "ConstraintViolation(\"UNIQUE constraint failed: enrollment_tokens.token_hash\")");
}

TEST_F(StoreTest, RevokingATokenWorksOnce) {
  must(store_.insert_enrollment_token_hash("tok-a", "hash-a", "", at(1000), 1));
  EXPECT_TRUE(must(store_.revoke_enrollment_token("tok-a")));
  const std::string first = raw().scalar("SELECT revoked_at FROM enrollment_tokens");
  EXPECT_FALSE(must(store_.revoke_enrollment_token("tok-a")));
  EXPECT_FALSE(must(store_.revoke_enrollment_token("tok-x")));
  EXPECT_EQ(raw().scalar("SELECT revoked_at FROM enrollment_tokens"), first);
  EXPECT_TRUE(must(store_.list_enrollment_tokens()).at(0).revoked);
}

TEST_F(StoreTest, ConsumptionChecksInOrderAndCountsOnlySuccess) {
  struct Case {
    const char* name;
    bool revoked;
    std::int64_t expires_at;  // now is 1000
    std::int64_t max_uses;
    std::int64_t used_count;
    const char* outcome;  // "<ok>" or the debug form
  };
  const Case cases[] = {
      {"usable", false, 1001, 1, 0, "<ok>"},
      {"expires in the same second", false, 1000, 1, 0,
       "Domain(\"enrollment token is expired\")"},
      {"revoked beats expired", true, 10, 0, 0, "Domain(\"enrollment token is revoked\")"},
      {"expired beats used up", false, 10, 1, 1, "Domain(\"enrollment token is expired\")"},
      {"used up", false, 2000, 2, 2, "Domain(\"enrollment token max uses exceeded\")"},
      {"max uses 0", false, 2000, 0, 0, "Domain(\"enrollment token max uses exceeded\")"},
      {"negative count reads as 0", false, 2000, 1, -4, "<ok>"},
  };
  RawDb db = raw();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("DELETE FROM enrollment_tokens");
    must(store_.insert_enrollment_token_hash("tok", "hash", "env=prod", at(c.expires_at), 0));
    db.exec("UPDATE enrollment_tokens SET max_uses = " + std::to_string(c.max_uses) +
            ", used_count = " + std::to_string(c.used_count) +
            (c.revoked ? ", revoked_at = 5" : ""));
    const auto consumed = store_.consume_enrollment_token_hash("hash", at(1000) + seconds(0));
    EXPECT_EQ(debug_of(consumed), c.outcome);
    const std::int64_t expected_count = c.used_count + (consumed.has_value() ? 1 : 0);
    EXPECT_EQ(db.scalar("SELECT used_count FROM enrollment_tokens"),
              std::to_string(expected_count));
    if (consumed) {
      // The record as it was before this use.
      EXPECT_EQ(*consumed, (EnrollmentTokenRecord{"tok", "env=prod", at(c.expires_at),
                                                  static_cast<std::uint32_t>(c.max_uses), 0,
                                                  false}));
    }
  }
  EXPECT_EQ(debug_of(store_.consume_enrollment_token_hash("unknown", at(1000))), "NotFound");
}

// An enrollment already stored (an unrevoked agent with the name and key) is recognised after
// the token's own state and before its use count: it spends no use, even of a used-up token.
TEST_F(StoreTest, AStoredEnrollmentIsRecognisedBeforeTheUseCount) {
  must(store_.insert_agent(make_agent("agent-web", "web", "aaaaaaaaaaaa1111")));
  auto revoked = make_agent("agent-old", "old", "bbbbbbbbbbbb2222");
  revoked.status = tarnex_domain::agent::AgentStatus::Disabled;
  must(store_.insert_agent(revoked));
  struct Case {
    const char* name;
    const char* token_state;  // assignments to the token row
    EnrollingAgent agent;
    const char* outcome;  // the enrolled agent's id, "<use>" for a counted use, or the debug form
  };
  const Case cases[] = {
      {"used up, same name and key", "used_count = 1", {"web", "pk-agent-web"}, "agent-web"},
      {"free use, same name and key", "max_uses = 2, used_count = 1", {"web", "pk-agent-web"}, "agent-web"},
      {"free use, a new agent", "max_uses = 2, used_count = 1", {"db", "pk-agent-db"}, "<use>"},
      {"used up, another key for the name", "used_count = 1", {"web", "pk-other"},
       "Domain(\"enrollment token max uses exceeded\")"},
      {"used up, the key under another name", "used_count = 1", {"web2", "pk-agent-web"},
       "Domain(\"enrollment token max uses exceeded\")"},
      {"used up, a revoked agent", "used_count = 1", {"old", "pk-agent-old"},
       "Domain(\"enrollment token max uses exceeded\")"},
      {"revoked token", "used_count = 1, revoked_at = 5", {"web", "pk-agent-web"},
       "Domain(\"enrollment token is revoked\")"},
      {"expired token", "used_count = 1, expires_at = 1000", {"web", "pk-agent-web"},
       "Domain(\"enrollment token is expired\")"},
      {"unknown token", "token_hash = 'other'", {"web", "pk-agent-web"}, "NotFound"},
  };
  RawDb db = raw();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("DELETE FROM enrollment_tokens");
    must(store_.insert_enrollment_token_hash("tok", "hash", "", at(2000), 1));
    db.exec(std::string("UPDATE enrollment_tokens SET ") + c.token_state);
    const std::string before = db.scalar("SELECT used_count FROM enrollment_tokens");
    const auto used = store_.use_enrollment_token_hash("hash", at(1000), c.agent);
    std::string outcome = debug_of(used);
    if (used) outcome = used->enrolled_agent_id.value_or("<use>");
    EXPECT_EQ(outcome, c.outcome);
    const bool counted = used && !used->enrolled_agent_id;
    EXPECT_EQ(db.scalar("SELECT used_count FROM enrollment_tokens"), std::to_string(std::stoi(before) + counted));
  }
}

TEST_F(StoreTest, OneUseTokenIsTakenOnceAcrossConnections) {
  must(store_.insert_enrollment_token_hash("tok", "hash", "", at(4'000'000'000), 1));
  // Two stores on the file, each used by its own thread, race for the last use.
  constexpr int kContenders = 4;
  std::atomic<int> wins = 0;
  std::atomic<int> refusals = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kContenders; ++i) {
    threads.emplace_back([&] {
      auto store = SqliteStore::open(file_.string());
      if (!store) return;
      const auto consumed = store->consume_enrollment_token_hash("hash", at(10));
      if (consumed) {
        ++wins;
      } else if (consumed.error() == StoreError::domain("enrollment token max uses exceeded")) {
        ++refusals;
      } else {
        ADD_FAILURE() << consumed.error().debug();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(refusals, kContenders - 1);
  EXPECT_EQ(raw().scalar("SELECT used_count FROM enrollment_tokens"), "1");
}

TEST_F(StoreTest, AdminTokenIsStoredOnceAndMatchedExactly) {
  EXPECT_FALSE(must(store_.admin_token_exists()));
  EXPECT_FALSE(must(store_.verify_admin_token_hash("abc")));
  EXPECT_EQ(must(store_.admin_token_hash()), std::nullopt);
  EXPECT_TRUE(must(store_.insert_admin_token_hash("abc")));
  // A racing second initialisation learns that its hash was not stored.
  EXPECT_FALSE(must(store_.insert_admin_token_hash("def")));
  EXPECT_TRUE(must(store_.admin_token_exists()));
  EXPECT_TRUE(must(store_.verify_admin_token_hash("abc")));
  EXPECT_FALSE(must(store_.verify_admin_token_hash("ABC")));
  EXPECT_FALSE(must(store_.verify_admin_token_hash("def")));
  EXPECT_EQ(must(store_.admin_token_hash()), "abc");
}

TEST_F(StoreTest, SingleRowReadsReleaseTheirLock) {
  must(store_.insert_admin_token_hash("abc"));
  add_agents(1);
  must(store_.insert_facts_snapshot("agent-1", "{}", at(1)));
  // Each of these steps its statement only once; afterwards another connection must be able to
  // write without waiting.
  EXPECT_TRUE(must(store_.admin_token_exists()));
  EXPECT_TRUE(must(store_.verify_admin_token_hash("abc")));
  EXPECT_TRUE(must(store_.admin_token_hash()).has_value());
  EXPECT_TRUE(must(store_.find_agent_identity("agent-1")).has_value());
  EXPECT_TRUE(must(store_.latest_facts_snapshot("agent-1")).has_value());
  EXPECT_TRUE(must(store_.find_agent_by_id("agent-1")).has_value());
  RawDb db = raw();
  sqlite3_busy_timeout(db.raw(), 0);
  EXPECT_EQ(sqlite3_exec(db.raw(), "DELETE FROM facts_snapshots", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db.raw());
}

}  // namespace
}  // namespace tarnex_store::testing
