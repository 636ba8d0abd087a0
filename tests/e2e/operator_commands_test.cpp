#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "tarnex/testing/files.h"
#include "text_match.h"

namespace corvath_e2e {
namespace {

using tarnex_testing::read_file;
using tarnex_testing::write_file;

bool matches(const std::string& text, const std::string& pattern) { return std::regex_match(text, std::regex(pattern)); }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

RunResult run_in(const TempDir& dir, const std::vector<std::string>& args) {
  return run_corvath(args, RunOptions{.cwd = dir.path()});
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ControllerInit, CreatesTheIdentityOnceAndTheAdminTokenOnce) {
  TempDir dir;
  const RunResult first = run_in(dir, {"controller", "init", "--data-dir", "d"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(matches(first.out, "controller initialized at d\ncontroller fingerprint: [0-9a-f]{64}\n"
                                 "admin token: admin-" + kUlid + "\n"))
      << first.out;

  const std::filesystem::path controller = dir.path() / "d" / "controller";
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "d" / "agent"));
  EXPECT_TRUE(std::filesystem::is_regular_file(controller / "tarnex.db"));
  EXPECT_TRUE(matches(read_file(controller / "controller_public.key"), "[0-9a-f]{64}\n"));
  EXPECT_TRUE(matches(read_file(controller / "controller_private.key"), "[0-9a-f]{64}\n"));
  EXPECT_EQ(mode_of(controller / "controller_private.key"), 0600u);

  const RunResult second = run_in(dir, {"controller", "init", "--data-dir", "d"});
  EXPECT_EQ(second.exit_code, 0);
  const std::string head = first.out.substr(0, first.out.find("admin token: "));
  EXPECT_EQ(second.out, head + "admin token: already initialized\n");
  EXPECT_EQ(second.err, "");
}

TEST(ControllerInit, RefusesAWidePrivateKeyOrAHalfIdentity) {
  TempDir dir;
  ASSERT_EQ(run_in(dir, {"controller", "init", "--data-dir", "d"}).exit_code, 0);
  const std::filesystem::path controller = dir.path() / "d" / "controller";
  const std::filesystem::path private_key = controller / "controller_private.key";

  ::chmod(private_key.c_str(), 0640);
  RunResult result = run_in(dir, {"controller", "init", "--data-dir", "d"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "ERROR: d/controller/controller_private.key must not be readable, writable, or executable by group/other\n");

  std::filesystem::remove(private_key);
  result = run_in(dir, {"controller", "init", "--data-dir", "d"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "ERROR: controller identity is incomplete; public and private key files must exist together\n");
  EXPECT_FALSE(std::filesystem::exists(private_key));
}

TEST(ControllerInit, AFailedPublicKeyWriteLeavesNoPrivateKey) {
  TempDir dir;
  const std::filesystem::path controller = dir.path() / "d" / "controller";
  // A dangling link in the public key's place: it does not count as present, and the exclusive
  // create refuses it, so the private key written just before must go again.
  std::filesystem::create_directories(controller);
  std::filesystem::create_symlink(dir.path() / "nowhere", controller / "controller_public.key");
  const RunResult result = run_in(dir, {"controller", "init", "--data-dir", "d"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << result.err;
  EXPECT_FALSE(std::filesystem::exists(controller / "controller_private.key"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

TEST(ControllerStart, RefusesAPrivateKeyThatDoesNotMatchThePublicKey) {
  TempDir dir;
  ASSERT_EQ(run_in(dir, {"controller", "init", "--data-dir", "d"}).exit_code, 0);
  // Another controller's key in place of this one's: every task signed with it would be refused.
  TempDir other;
  ASSERT_EQ(run_in(other, {"controller", "init", "--data-dir", "d"}).exit_code, 0);
  const std::string foreign = read_file(other.path() / "d" / "controller" / "controller_private.key");
  write_file(dir.path() / "d" / "controller" / "controller_private.key", foreign);

  BackgroundCorvath controller({"controller", "start", "--host", "127.0.0.1", "--port", "0", "--data-dir", "d"},
                               dir.path() / "start.err", RunOptions{.cwd = dir.path()});
  // The output closes when the process ends; a controller that started would print its
  // listening line instead.
  EXPECT_FALSE(controller.wait_for_output("controller listening", 20000));
  EXPECT_EQ(controller.out(), "");
  const std::string err = read_file(dir.path() / "start.err");
  EXPECT_EQ(err, "ERROR: controller private key in d/controller/controller_private.key does not match "
                 "the public key in d/controller/controller_public.key\n");
  EXPECT_EQ(err.find(foreign.substr(0, 64)), std::string::npos);
}

TEST(DatabaseCommands, NeedAnExistingDatabaseExceptAgentsList) {
  const Case cases[] = {
      {.name = "agents list without database or list", .args = {"agents", "list", "--data-dir", "d"},
       .out = "no agents\n", .err = ""},
      {.name = "enroll-token list", .args = {"enroll-token", "list", "--data-dir", "d"}, .exit_code = 2, .out = "",
       .err_contains = {"ERROR: store error: Sqlite("}},
      {.name = "enroll-token revoke", .args = {"enroll-token", "revoke", "et-1", "--data-dir", "d"}, .exit_code = 2,
       .out = "", .err_contains = {"ERROR: store error: Sqlite("}},
      {.name = "retention cleanup", .args = {"retention", "cleanup", "--data-dir", "d", "--dry-run"}, .exit_code = 2,
       .out = "", .err_contains = {"ERROR: store error: Sqlite("}},
      {.name = "labels that could never enroll", .args = {"enroll-token", "create", "--labels", "role=web,,env"},
       .exit_code = 2, .out = "", .err = "ERROR: invalid default label, expected key=value: env\n"},
      {.name = "labels refused by the label rules", .args = {"enroll-token", "create", "--labels", "role= web"},
       .exit_code = 2, .out = "", .err_contains = {"ERROR: invalid agent label: role= web"}},
  };
  expect_cases(cases);
}

TEST(DatabaseCommands, NothingIsCreatedByARefusedCommand) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"enroll-token", "list"}, {"retention", "cleanup"}, {"agents", "list"},
        {"enroll-token", "create", "--labels", "nope"},
        {"enroll-token", "create", "--expires-in-seconds", "18446744073709551615"}}) {
    (void)run_in(dir, args);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".corvath"));
}

TEST(AgentsList, PrintsTheLocalEnrollmentListVerbatimWithoutADatabase) {
  TempDir dir;
  const std::string list = "web-01\trole=web\tPending\nweb-02\t\tPending\nno line end";
  write_file(dir.path() / "d" / "agent" / "agents.tsv", list);
  RunResult result = run_in(dir, {"agents", "list", "--data-dir", "d"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, list);

  ASSERT_EQ(run_in(dir, {"controller", "init", "--data-dir", "d"}).exit_code, 0);
  result = run_in(dir, {"agents", "list", "--data-dir", "d"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "no agents\n");
}

TEST(EnrollTokens, CreateListAndRevoke) {
  TempDir dir;
  const RunResult created = run_in(dir, {"enroll-token", "create", "--data-dir", "d"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_TRUE(matches(created.out, "enroll-" + kUlid + "\n")) << created.out;
  EXPECT_EQ(created.err, "");

  const std::int64_t before = now_seconds();
  const RunResult listed = run_in(dir, {"enroll-token", "list", "--data-dir", "d"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::smatch row;
  ASSERT_TRUE(std::regex_match(listed.out, row,
                               std::regex("id\tlabels\tmax_uses\tused_count\tremaining_uses\trevoked\texpires_at_epoch\n"
                                          "(et-" + kUlid + ")\t\t1\t0\t1\tfalse\t([0-9]+)\n")))
      << listed.out;
  const std::int64_t expires = std::stoll(row[2]);
  EXPECT_GE(expires, before + 3600 - 5);
  EXPECT_LE(expires, now_seconds() + 3600);

  const std::string id = row[1];
  RunResult revoked = run_in(dir, {"enroll-token", "revoke", id, "--data-dir", "d"});
  EXPECT_EQ(revoked.exit_code, 0);
  EXPECT_EQ(revoked.out, "revoked enrollment token: " + id + "\n");
  revoked = run_in(dir, {"enroll-token", "revoke", id, "--data-dir", "d"});
  EXPECT_EQ(revoked.exit_code, 0);
  EXPECT_EQ(revoked.out, "enrollment token not found: " + id + "\n");
  revoked = run_in(dir, {"enroll-token", "revoke", "et-unknown", "--data-dir", "d"});
  EXPECT_EQ(revoked.exit_code, 0);
  EXPECT_EQ(revoked.out, "enrollment token not found: et-unknown\n");

  const RunResult after = run_in(dir, {"enroll-token", "list", "--data-dir", "d"});
  EXPECT_NE(after.out.find("\t\t1\t0\t1\ttrue\t"), std::string::npos) << after.out;
}

TEST(EnrollTokens, ListShowsLabelsUsesAndFarExpiries) {
  TempDir dir;
  ASSERT_EQ(run_in(dir, {"enroll-token", "create", "--labels", "role=web,env=prod", "--max-uses", "3"}).exit_code, 0);
  ASSERT_EQ(run_in(dir, {"enroll-token", "create", "--max-uses", "0", "--expires-in-seconds", "6000000000"}).exit_code,
            0);
  const RunResult listed = run_in(dir, {"enroll-token", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Newest first: the token that can never be used, whose expiry lies far in the future.
  EXPECT_TRUE(matches(listed.out, "id\t[^\n]*\n"
                                  "et-" + kUlid + "\t\t0\t0\t0\tfalse\t[0-9]{10,}\n"
                                  "et-" + kUlid + "\trole=web,env=prod\t3\t0\t3\tfalse\t[0-9]+\n"))
      << listed.out;

  // An expiry past the last time that can be stored (2262) is refused and stores no row.
  for (const char* seconds : {"18446744073709551615", "10000000000"}) {
    SCOPED_TRACE(seconds);
    const RunResult refused = run_in(dir, {"enroll-token", "create", "--expires-in-seconds", seconds});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, std::string("ERROR: --expires-in-seconds is too large: ") + seconds + "\n");
  }
  EXPECT_EQ(run_in(dir, {"enroll-token", "list"}).out, listed.out);
}

TEST(EnrollTokens, PrintInitCommand) {
  TempDir dir;
  RunResult result = run_in(dir, {"enroll-token", "create", "--print-init-command", "--controller-url",
                                  "https://ctl.example:7700", "--name", "web-01", "--labels", "role=web,env=prod"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(matches(result.out, "corvath agent init --url https://ctl.example:7700 --token enroll-" + kUlid +
                                      " --name web-01 --labels role=web,env=prod\n"))
      << result.out;

  result = run_in(dir, {"enroll-token", "create", "--print-init-command", "--controller-url", "http://a b"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(matches(result.out, "corvath agent init --url 'http://a b' --token enroll-" + kUlid +
                                      " --name '<agent-name>' --labels ''\n"))
      << result.out;

  // The token is stored before the missing URL is noticed; it is never shown.
  result = run_in(dir, {"enroll-token", "create", "--print-init-command"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: http error: --controller-url is required with --print-init-command\n");
  const RunResult listed = run_in(dir, {"enroll-token", "list"});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 4) << listed.out;
}

TEST(RetentionCleanup, PrintsTheCountsOfBothModes) {
  TempDir dir;
  ASSERT_EQ(run_in(dir, {"controller", "init"}).exit_code, 0);
  const Case cases[] = {
      {.name = "dry run", .args = {"retention", "cleanup", "--dry-run", "--older-than-days", "0"},
       .out = "job_output_chunks=0\nfacts_snapshots=0\nmetrics_snapshots=0\ntotal=0\ndry_run=true\n", .err = ""},
      {.name = "delete", .args = {"retention", "cleanup", "--older-than-days", "18446744073709551615"},
       .out = "job_output_chunks=0\nfacts_snapshots=0\nmetrics_snapshots=0\ntotal=0\ndry_run=false\n", .err = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run_in(dir, c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, *c.out);
    EXPECT_EQ(result.err, *c.err);
  }
}

}  // namespace
}  // namespace corvath_e2e
