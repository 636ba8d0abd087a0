#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "loopback.h"

namespace corvath_e2e {
namespace {

// The demo's temporary directories under a private TMPDIR.
std::vector<std::filesystem::path> demo_dirs(const std::filesystem::path& tmp) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename().string().rfind("corvath-tarnex-demo-", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

const std::string kDemoWarning =
    "WARNING: demo uses insecure HTTP controller URL: http://127.0.0.1:([0-9]+); HTTP is test-only and not "
    "encrypted; use HTTPS for product or production environments\n";

TEST(Demo, RunsTheWholeRoadAndLeavesNothingBehind) {
  TempDir tmp;
  const RunResult result = run_corvath({"demo"}, RunOptions{.env = {{"TMPDIR", tmp.path().string()}}, .cwd = tmp.path()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match,
                                std::regex("demo controller: http://127.0.0.1:([0-9]+)\n"
                                           "demo admin: http://127.0.0.1:\\1/admin\n"
                                           "demo controller fingerprint: [0-9a-f]{64}\n"
                                           "demo command output: demo-ok\n"
                                           "\\[agent-web-01 stdout #0\\] demo-ok\n$")))
      << result.out;
  EXPECT_NE(result.out.find("controller listening on 127.0.0.1:" + match[1].str() + "\n"), std::string::npos)
      << result.out;
  EXPECT_TRUE(std::regex_search(result.err, std::regex(kDemoWarning))) << result.err;
  EXPECT_EQ(result.out.find("admin-"), std::string::npos);
  EXPECT_EQ(result.out.find("enroll-demo-"), std::string::npos);
  EXPECT_TRUE(demo_dirs(tmp.path()).empty());
}

TEST(Demo, KeepTempLeavesTheDataDirectoryWithPrivateAgentFiles) {
  TempDir tmp;
  const RunResult result =
      run_corvath({"demo", "--keep-temp"}, RunOptions{.env = {{"TMPDIR", tmp.path().string()}}, .cwd = tmp.path()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const auto dirs = demo_dirs(tmp.path());
  ASSERT_EQ(dirs.size(), 1u);
  const std::filesystem::path dir = dirs.front();
  EXPECT_NE(result.out.find("demo data dir: " + dir.string() + "\ndemo command output: demo-ok\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* file : {"controller/tarnex.db", "controller/controller_public.key"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / file)) << file;
  }
  for (const char* file : {"controller/controller_private.key", "agent/agent.conf", "agent/agent_private.key"}) {
    EXPECT_EQ(mode_of(dir / file), 0600u) << file;
  }
}

TEST(Demo, RefusesAPortInUseBeforeMakingAnything) {
  TempDir tmp;
  LoopbackListener taken;
  const std::string port = std::to_string(taken.port());
  const RunResult result = run_corvath({"demo", "--port", port},
                                       RunOptions{.env = {{"TMPDIR", tmp.path().string()}}, .cwd = tmp.path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: http error: demo port " + port + " is unavailable: Address already in use\n");
  EXPECT_TRUE(demo_dirs(tmp.path()).empty());
}

// Port 0 passes the free-port check, but the demo then waits on port 0 itself: the failure
// still stops the controller and removes the directory.
TEST(Demo, AHealthCheckThatNeverSucceedsStillCleansUp) {
  TempDir tmp;
  const RunResult result =
      run_corvath({"demo", "--port", "0"}, RunOptions{.env = {{"TMPDIR", tmp.path().string()}}, .cwd = tmp.path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err.substr(result.err.rfind("ERROR: ")), "ERROR: http error: demo controller did not become healthy\n");
  EXPECT_TRUE(demo_dirs(tmp.path()).empty());
}

}  // namespace
}  // namespace corvath_e2e
