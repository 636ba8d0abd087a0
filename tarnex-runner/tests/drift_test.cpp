#include "tarnex/runner/drift.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tarnex/testing/files.h"

namespace tarnex_runner {
namespace {

using tarnex_domain::policy::DriftStatus;
using tarnex_domain::policy::Policy;
using tarnex_domain::policy::PolicyCheck;
using tarnex_testing::OtherPrograms;
using tarnex_testing::PathGuard;
using tarnex_testing::TempDir;
using tarnex_testing::write_file;
using tarnex_testing::write_script;

Policy policy(std::vector<PolicyCheck> checks) {
  return Policy{"baseline", *tarnex_domain::selector::Selector::parse("role=web"), std::move(checks)};
}

// Answers each check with the status named by the check's subject.
class ScriptedProbe : public DriftProbe {
 public:
  CheckObservation file_sha256(std::string_view path, std::string_view) override { return answer("f", path); }
  CheckObservation package_present(std::string_view name) override { return answer("p", name); }
  CheckObservation service_running(std::string_view name) override { return answer("s", name); }
  int calls = 0;

 private:
  CheckObservation answer(const char* kind, std::string_view subject) {
    ++calls;
    const auto status = DriftStatus::parse(subject).value_or(DriftStatus::Unknown);
    return {status, std::string(kind) + "-" + std::string(subject), std::string(subject)};
  }
};

TEST(EvaluatePolicyDrift, WorstObservationDecidesAndTextsJoinInOrder) {
  struct Case {
    std::vector<PolicyCheck> checks;
    DriftStatus status;
    std::string expected;
    std::string actual;
  };
  const Case cases[] = {
      {{}, DriftStatus::Compliant, "", ""},
      {{PolicyCheck::File{"a", "compliant", "d"}}, DriftStatus::Compliant, "f-compliant", "compliant"},
      {{PolicyCheck::Service{"a", "unknown"}, PolicyCheck::Package{"b", "drifted", true}},
       DriftStatus::Drifted, "s-unknown; p-drifted", "unknown; drifted"},
      {{PolicyCheck::Package{"a", "compliant", true}, PolicyCheck::Service{"b", "unknown"}},
       DriftStatus::Unknown, "p-compliant; s-unknown", "compliant; unknown"},
      {{PolicyCheck::Package{"a", "nginx", false}, PolicyCheck::File{"b", "compliant", "d"}},
       DriftStatus::Unknown, "package nginx absent; f-compliant",
       "package absent checks are not supported in MVP; compliant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedProbe probe;
    const auto report = evaluate_policy_drift(policy(c.checks), probe);
    EXPECT_EQ(report.policy_name, "baseline");
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.expected, c.expected);
    EXPECT_EQ(report.actual, c.actual);
  }
}

TEST(EvaluatePolicyDrift, AbsentPackageCheckRunsNoProbe) {
  ScriptedProbe probe;
  (void)evaluate_policy_drift(policy({PolicyCheck::Package{"a", "nginx", false}}), probe);
  EXPECT_EQ(probe.calls, 0);
}

// Leaves a bound socket's file at `path` (it stays after the socket is closed).
void make_socket_file(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// Every kind of file a policy may name. Only a regular file is read: a FIFO without a writer
// or /dev/zero would keep the probe waiting or reading for ever.
TEST(LocalDriftProbe, FileChecksByKindOfFile) {
  TempDir dir;
  write_file(dir / "motd", "abc");
  std::filesystem::create_directories(dir / "subdir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(make_socket_file(dir / "sock"));
  std::filesystem::create_symlink(dir / "motd", dir / "to-motd");
  std::filesystem::create_symlink(dir / "fifo", dir / "to-fifo");
  std::filesystem::create_symlink(dir / "absent", dir / "dangling");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  struct Case {
    std::string path;
    std::string expected_digest;
    DriftStatus status;
    std::string actual;
  };
  const Case cases[] = {
      {dir / "motd", digest, DriftStatus::Compliant, digest},
      {dir / "motd", upper, DriftStatus::Drifted, digest},
      {dir / "to-motd", digest, DriftStatus::Compliant, digest},
      {dir / "absent", digest, DriftStatus::Drifted, "missing"},
      {dir / "dangling", digest, DriftStatus::Drifted, "missing"},
      {dir / "subdir", digest, DriftStatus::Unknown, "Is a directory"},
      {dir / "motd/below", digest, DriftStatus::Unknown, "Not a directory"},
      {dir / "fifo", digest, DriftStatus::Unknown, "Not a regular file"},
      {dir / "to-fifo", digest, DriftStatus::Unknown, "Not a regular file"},
      {dir / "sock", digest, DriftStatus::Unknown, "Not a regular file"},
      {"/dev/zero", digest, DriftStatus::Unknown, "Not a regular file"},
      {"/dev/null", digest, DriftStatus::Unknown, "Not a regular file"},
  };
  LocalDriftProbe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto observation = probe.file_sha256(c.path, c.expected_digest);
    EXPECT_EQ(observation.status(), c.status);
    EXPECT_EQ(observation.expected(), "file " + c.path + " sha256 " + c.expected_digest);
    EXPECT_EQ(observation.actual(), c.actual);
  }
}

// A service or package check: the name asked about, and what the probe must answer.
struct NamedCheckCase {
  const char* name;
  DriftStatus status;
  const char* actual;
};

// Runs one kind of check over a table; each expects the text "<kind> <name> <state>".
void expect_named_checks(CheckObservation (LocalDriftProbe::*check)(std::string_view), const char* kind,
                         const char* state, std::span<const NamedCheckCase> cases) {
  LocalDriftProbe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto observation = (probe.*check)(c.name);
    EXPECT_EQ(observation.status(), c.status);
    EXPECT_EQ(observation.expected(), std::string(kind) + " " + c.name + " " + state);
    EXPECT_EQ(observation.actual(), c.actual);
  }
}

class FakeTools : public ::testing::Test {
 protected:
  // systemctl answers by unit name; dpkg knows only "nginx"; rpm and apk know nothing.
  void install_tools() {
    write_script(dir_ / "systemctl",
                 "case \"$2\" in\n"
                 "  web) printf 'active\\n'; exit 0;;\n"
                 "  db) echo inactive; exit 3;;\n"
                 "  odd) echo active; exit 1;;\n"
                 "  *) echo 'System has not been booted with systemd' >&2; exit 1;;\n"
                 "esac\n");
    write_script(dir_ / "dpkg", "[ \"$2\" = nginx ]\n");
    write_script(dir_ / "rpm", "exit 1\n");
    write_script(dir_ / "apk", "exit 1\n");
  }
  TempDir dir_;
};

TEST_F(FakeTools, ServiceChecksTrimTheStateAndNeedExitZero) {
  install_tools();
  PathGuard path(dir_.path());
  const NamedCheckCase cases[] = {
      {"web", DriftStatus::Compliant, "active"},
      {"db", DriftStatus::Drifted, "inactive"},
      {"odd", DriftStatus::Drifted, "active"},
      {"other", DriftStatus::Drifted, ""},
      {"bad name", DriftStatus::Unknown, "invalid service name"},
      {"-H", DriftStatus::Unknown, "invalid service name"},
  };
  expect_named_checks(&LocalDriftProbe::service_running, "service", "running", cases);
}

TEST_F(FakeTools, PackageChecksAskThePackageDatabases) {
  install_tools();
  PathGuard path(dir_.path());
  const NamedCheckCase cases[] = {
      {"nginx", DriftStatus::Compliant, "present"},
      {"curl", DriftStatus::Drifted, "missing"},
      {"a;b", DriftStatus::Unknown, "invalid package name"},
      {"--reinstall", DriftStatus::Unknown, "invalid package name"},
  };
  expect_named_checks(&LocalDriftProbe::package_present, "package", "present", cases);
}

TEST_F(FakeTools, MissingSystemctlIsUnknownWithTheRunnerText) {
  PathGuard path(dir_.path(), OtherPrograms::Hidden);
  const auto observation = LocalDriftProbe().service_running("web");
  EXPECT_EQ(observation.status(), DriftStatus::Unknown);
  EXPECT_EQ(observation.actual().rfind("runner io error: ", 0), 0u);
}

}  // namespace
}  // namespace tarnex_runner
