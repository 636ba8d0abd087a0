#include "tarnex/cli/operator_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <streambuf>
#include <string>

#include "tarnex/controller/token_crypto.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/testing/file_limit.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

namespace agent = tarnex_domain::agent;
using tarnex_domain::audit::AuditCategory;
using tarnex_domain::audit::AuditValue;
using tarnex_store::SqliteStore;
using tarnex_testing::TempDir;

// A data directory with an initialised database that tests fill directly.
class OperatorCommandsTest : public ::testing::Test {
 protected:
  OperatorCommandsTest() {
    std::filesystem::create_directories(dir_.path() / "controller");
  }

  SqliteStore store() { return SqliteStore::open(controller_db_path(dir_.path()).string()).value(); }

  std::vector<tarnex_domain::audit::AuditEvent> audit() { return store().query_audit(100).value(); }

  // Fingerprints must be unique hex: each agent of a test gets its own digit.
  static agent::Agent make_agent(const std::string& name, char fingerprint_digit,
                                 std::vector<std::pair<std::string, std::string>> labels, agent::AgentStatus status) {
    std::vector<agent::AgentLabel> valid;
    for (auto& [key, value] : labels) valid.push_back(agent::AgentLabel::new_(key, value).value());
    return agent::Agent{.id = agent::AgentId::new_("agent-" + name).value(),
                        .name = agent::AgentName::new_(name).value(),
                        .identity = {"pk-" + name, std::string(64, fingerprint_digit)},
                        .labels = std::move(valid),
                        .pinned_controller = std::nullopt,
                        .last_seen_at = std::nullopt,
                        .status = status};
  }

  TempDir dir_;
  std::ostringstream out_;
};

TEST_F(OperatorCommandsTest, AgentsListShowsStoredAgentsByNameWithTheirStatusAsStored) {
  {
    SqliteStore s = store();
    // Last seen long ago: listing here must not mark it offline.
    agent::Agent online = make_agent("web-02", 'b', {{"role", "web"}, {"env", "prod"}}, agent::AgentStatus::Online);
    online.last_seen_at = std::chrono::system_clock::time_point{};
    ASSERT_TRUE(s.insert_agent(online));
    ASSERT_TRUE(s.insert_agent(make_agent("db-01", 'd', {}, agent::AgentStatus::Disabled)));
  }
  const auto listed = execute_agents_list({dir_.path()}, out_);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(out_.str(), "db-01\t\tDisabled\nweb-02\trole=web,env=prod\tOnline\n");
}

TEST_F(OperatorCommandsTest, TokenCommandsWriteTheirAuditEventsAsTheCommandLine) {
  ASSERT_TRUE(execute_enroll_token_create({.labels = "role=web",
                                           .max_uses = 2,
                                           .expires_in_seconds = 60,
                                           .controller_url = std::nullopt,
                                           .name = std::nullopt,
                                           .print_init_command = false,
                                           .data_dir = dir_.path()},
                                          out_));
  const auto tokens = store().list_enrollment_tokens().value();
  ASSERT_EQ(tokens.size(), 1u);
  const std::string id = tokens[0].id;
  ASSERT_TRUE(execute_enroll_token_revoke({id, dir_.path()}, out_));
  ASSERT_TRUE(execute_enroll_token_revoke({id, dir_.path()}, out_));

  const auto events = audit();
  ASSERT_EQ(events.size(), 2u);  // the second revoke found nothing and records nothing
  EXPECT_EQ(events[1].category, AuditCategory::Security);
  EXPECT_EQ(events[1].action, "enrollment_token_created");
  EXPECT_EQ(events[1].actor, "cli");
  EXPECT_EQ(events[1].target, id);
  EXPECT_EQ(events[1].value, AuditValue::secret_ref("labels=role=web,max_uses=2,expires_in_seconds=60"));
  EXPECT_EQ(events[0].action, "enrollment_token_revoked");
  EXPECT_EQ(events[0].actor, "cli");
  EXPECT_EQ(events[0].target, id);
  EXPECT_EQ(events[0].value, AuditValue::secret_ref("revoked"));
  // The token itself is stored only as its hash and shown once.
  EXPECT_EQ(out_.str().substr(0, 7), "enroll-");
}

TEST_F(OperatorCommandsTest, RetentionCountsRowsBeforeTheCutoffAndDeletesThemUnlessDryRun) {
  const auto now = std::chrono::system_clock::now();
  {
    SqliteStore s = store();
    ASSERT_TRUE(s.insert_agent(make_agent("web-01", 'a', {}, agent::AgentStatus::Online)));
    ASSERT_TRUE(s.insert_facts_snapshot("agent-web-01", "{}", now - std::chrono::hours(24 * 10)));
    ASSERT_TRUE(s.insert_metrics_snapshot("agent-web-01", "{}", now - std::chrono::hours(24 * 10)));
    ASSERT_TRUE(s.insert_metrics_snapshot("agent-web-01", "{}", now - std::chrono::hours(24 * 3)));
    ASSERT_TRUE(s.insert_facts_snapshot("agent-web-01", "{}", now));
  }
  struct Case {
    const char* name;
    std::uint64_t days;
    bool dry_run;
    const char* out;
  };
  const Case cases[] = {
      {"huge span counts nothing", 18446744073709551615ull, true,
       "job_output_chunks=0\nfacts_snapshots=0\nmetrics_snapshots=0\ntotal=0\ndry_run=true\n"},
      {"dry run a week back", 7, true,
       "job_output_chunks=0\nfacts_snapshots=1\nmetrics_snapshots=1\ntotal=2\ndry_run=true\n"},
      {"delete a week back", 7, false,
       "job_output_chunks=0\nfacts_snapshots=1\nmetrics_snapshots=1\ntotal=2\ndry_run=false\n"},
      {"deleted rows are gone", 7, true,
       "job_output_chunks=0\nfacts_snapshots=0\nmetrics_snapshots=0\ntotal=0\ndry_run=true\n"},
      {"one day back", 1, true,
       "job_output_chunks=0\nfacts_snapshots=0\nmetrics_snapshots=1\ntotal=1\ndry_run=true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    ASSERT_TRUE(execute_retention_cleanup({dir_.path(), c.days, c.dry_run}, out));
    EXPECT_EQ(out.str(), c.out);
  }
  const auto events = audit();
  ASSERT_EQ(events.size(), 1u);  // dry runs record nothing
  EXPECT_EQ(events[0].action, "retention_cleanup");
  EXPECT_EQ(events[0].actor, "cli");
  EXPECT_EQ(events[0].target, "controller-store");
  EXPECT_EQ(events[0].value, AuditValue::plain("job_output_chunks=0,facts_snapshots=1,metrics_snapshots=1,total=2"));
}

TEST(EnsureControllerIdentity, FingerprintOfTheTrimmedPublicKeyFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "controller");
  const auto created = ensure_controller_identity(dir.path());
  ASSERT_TRUE(created) << created.error().message();
  const std::filesystem::path public_key = dir.path() / "controller" / "controller_public.key";
  const std::string text = tarnex_testing::read_file(public_key);
  tarnex_testing::write_file(public_key, " \t" + text.substr(0, 64) + "\n\n");
  const auto read_back = ensure_controller_identity(dir.path());
  ASSERT_TRUE(read_back) << read_back.error().message();
  EXPECT_EQ(*read_back, *created);

  tarnex_testing::write_file(public_key, "not hex\n");
  const auto invalid = ensure_controller_identity(dir.path());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), CliError::Kind::Identity);
}

// On a full disk the key files are not left behind empty: a later init, with space again,
// creates the identity as if nothing had happened.
TEST(EnsureControllerIdentity, AFailedKeyWriteLeavesNoKeyFile) {
  TempDir dir;
  const std::filesystem::path controller = dir.path() / "controller";
  std::filesystem::create_directories(controller);
  const int status = tarnex_testing::run_with_no_file_growth([&] {
    const auto created = ensure_controller_identity(dir.path());
    return !created && created.error().kind() == CliError::Kind::Io ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(controller / "controller_private.key"));
  EXPECT_FALSE(std::filesystem::exists(controller / "controller_public.key"));

  const auto created = ensure_controller_identity(dir.path());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->size(), 64u);
}

// Standard output that takes `room` bytes and refuses every later one, as a disk that fills up.
class FillingBuffer final : public std::streambuf {
 public:
  explicit FillingBuffer(std::size_t room) : room_(room) {}
  std::string taken;

 protected:
  int_type overflow(int_type ch) override {
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (taken.size() + static_cast<std::size_t>(size) > room_) return 0;
    taken.append(data, static_cast<std::size_t>(size));
    return size;
  }

 private:
  std::size_t room_;
};

// The admin token is kept only as a hash, so a token whose line was not written must not be
// kept at all: the next init makes and shows a new one.
TEST_F(OperatorCommandsTest, ControllerInitKeepsNoAdminTokenThatCouldNotBeShown) {
  const ControllerSubcommand::Init init{.data_dir = dir_.path()};
  // Room for the two first lines only.
  const std::size_t two_lines = ("controller initialized at " + dir_.path().string() + "\n").size() +
                                std::string("controller fingerprint: \n").size() + 64;
  FillingBuffer full(two_lines);
  std::ostream lost(&full);
  const auto failed = execute_controller_init(init, lost);
  ASSERT_FALSE(failed);
  EXPECT_EQ(full.taken.size(), two_lines);
  EXPECT_FALSE(store().admin_token_exists().value());

  const auto shown = execute_controller_init(init, out_);
  ASSERT_TRUE(shown) << shown.error().message();
  const std::string text = out_.str();
  const std::size_t at = text.find("admin token: admin-");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string token = text.substr(at + 13, text.size() - at - 14);
  EXPECT_TRUE(store().verify_admin_token_hash(tarnex_controller::hash_token(token)).value());
}

}  // namespace
}  // namespace tarnex_cli
