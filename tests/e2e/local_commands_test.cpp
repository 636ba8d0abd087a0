#include "harness.h"
#include "tarnex/testing/files.h"

namespace corvath_e2e {
namespace {

using tarnex_testing::write_file;
using tarnex_testing::write_script;

TEST(LocalRun, RunsOnThisMachineAndAlwaysExitsZero) {
  const Case cases[] = {
      {.name = "no confirmation",
       .args = {"run", "--", "true"},
       .exit_code = 2,
       .out = "",
       .err = "ERROR: high-risk command requires --confirm-risk\n"},
      {.name = "no command",
       .args = {"run", "--confirm-risk"},
       .exit_code = 2,
       .out = "",
       .err = "ERROR: command cannot be empty\n"},
      {.name = "exit code of the program",
       .args = {"run", "--confirm-risk", "--", "sh", "-c", "echo hello; exit 3"},
       .out = "hello\nexit_code=3\n",
       .err = ""},
      {.name = "no final newline, stderr and a selector",
       .args = {"run", "--confirm-risk", "--selector", "role=web", "--timeout-seconds", "1", "--", "sh", "-c",
                "printf 'password=hunter2'; printf oops >&2; sleep 1.2"},
       .out = "selector: role=web\npassword=[REDACTED]exit_code=0\n",
       .err = "oops"},
      {.name = "program that cannot start",
       .args = {"run", "--confirm-risk", "--", "corvath-e2e-no-such-program"},
       .exit_code = 2,
       .out = "",
       .err = "ERROR: runner io error: No such file or directory\n"},
  };
  expect_cases(cases);
}

TEST(Logs, TailAndJournaldLines) {
  TempDir dir;
  std::string lines;
  for (int i = 1; i <= 120; ++i) lines += "line " + std::to_string(i) + "\n";
  write_file(dir.path() / "app.log", lines);
  std::string tail;
  for (int i = 71; i <= 120; ++i) tail += "line " + std::to_string(i) + "\n";
  const std::string log = (dir.path() / "app.log").string();
  const Case cases[] = {
      {.name = "no arguments", .args = {"logs"}, .out = "log target=local\nno log file provided\n"},
      {.name = "unit",
       .args = {"logs", "nginx.service"},
       .out = "log target=nginx.service\njournald command: journalctl -u nginx.service --no-pager -n 50\n"},
      {.name = "not a unit name", .args = {"logs", "a/b"}, .out = "log target=a/b\nno log file provided\n"},
      {.name = "tail of a file", .args = {"logs", "--file", log}, .out = tail},
      {.name = "follow for no time",
       .args = {"logs", "--file", log, "--follow", "--max-duration-seconds", "0"},
       .out = tail},
      {.name = "missing file",
       .args = {"logs", "--file", (dir.path() / "none.log").string()},
       .exit_code = 2,
       .out = "",
       .err = "ERROR: No such file or directory\n"},
  };
  expect_cases(cases);
}

TEST(DriftCheckAndApply, PrintTheirReportLines) {
  TempDir dir;
  write_file(dir.path() / "motd", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string motd = (dir.path() / "motd").string();
  write_file(dir.path() / "policy.yaml",
             "apiVersion: tarnex/v1\nkind: Policy\nmetadata:\n  name: baseline\nspec:\n  selector:\n"
             "    matchLabels:\n      role: web\n  checks:\n    - id: motd\n      file:\n        path: " +
                 motd + "\n        sha256: " + digest + "\n");
  const std::string runbook_header =
      "apiVersion: tarnex/v1\nkind: Runbook\nmetadata:\n  name: web-baseline\nspec:\n  targets:\n"
      "    selector: role=web\n  tasks:\n";
  write_file(dir.path() / "runbook.yaml",
             runbook_header + "    - id: nginx\n      package:\n        name: nginx\n        state: present\n");
  write_file(dir.path() / "bad.yaml",
             runbook_header + "    - id: svc\n      service:\n        name: a;b\n        state: started\n");
  const Case cases[] = {
      {.name = "drift check without a policy",
       .args = {"drift", "check"},
       .exit_code = 2,
       .out = "",
       .err = "ERROR: drift check requires --policy\n"},
      {.name = "compliant policy",
       .args = {"drift", "check", "--policy", (dir.path() / "policy.yaml").string()},
       .out = "status=compliant\npolicy=baseline\nexpected=file " + motd + " sha256 " + digest +
              "\nactual=" + digest + "\n"},
      {.name = "valid runbook",
       .args = {"apply", (dir.path() / "runbook.yaml").string()},
       .out = "runbook valid: web-baseline\ntask_count=1\nexecution_plan_steps=2\nexecution=not_started\n"
              "note=runbook validation only; execution must use signed task dispatch\n"},
      {.name = "runbook with an unsafe service name",
       .args = {"apply", (dir.path() / "bad.yaml").string()},
       .exit_code = 2,
       .out = "",
       .err = "ERROR: http error: invalid runbook primitive: unsafe service name: a;b\n"},
  };
  expect_cases(cases);
}

TEST(FactsAndMetrics, PrintIndentedDocumentsLabelledWithTheAgent) {
  // Fake df and systemctl, and nothing else, on PATH: the real ones are never run.
  TempDir bin;
  write_script(bin.path() / "df",
               "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
               "echo '/dev/sda1 1000 420 580 42% /'\n");
  write_script(bin.path() / "systemctl", "echo 'nginx.service loaded failed failed web'\necho '1 loaded units listed.'\n");
  const RunOptions options{.env = {{"PATH", bin.path().string()}}};

  const RunResult facts = run_corvath({"facts", "web-01"}, options);
  EXPECT_EQ(facts.exit_code, 0) << facts.err;
  EXPECT_EQ(facts.out.rfind("{\n  \"agent\": \"web-01\",\n  \"arch\": \"x86_64\",\n  \"cpu\": {\n", 0), 0u)
      << facts.out;
  EXPECT_NE(facts.out.find("\n  \"disk\": {\n    \"available_kb\": 580,\n    \"root_mount_known\": "),
            std::string::npos)
      << facts.out;
  EXPECT_NE(facts.out.find("\n    \"total_kb\": 1000,\n    \"usage_available\": true,\n    \"used_kb\": 420,\n"
                           "    \"used_percent\": 42\n  },\n  \"family\": \"unix\",\n"),
            std::string::npos)
      << facts.out;
  EXPECT_NE(facts.out.find("\n  \"os\": \"linux\",\n"), std::string::npos);
  EXPECT_EQ(facts.out.substr(facts.out.size() - 4), std::string("}\n}\n"));

  const RunResult metrics = run_corvath({"metrics"}, options);
  EXPECT_EQ(metrics.exit_code, 0) << metrics.err;
  EXPECT_EQ(metrics.out.rfind("{\n  \"agent\": \"local\",\n  \"cpu\": {\n", 0), 0u) << metrics.out;
  const std::string service =
      "\n  \"service\": {\n    \"failed_units\": [\n      \"nginx.service\"\n    ],\n"
      "    \"failed_units_count\": 1,\n    \"status_available\": true\n  }\n}\n";
  ASSERT_GE(metrics.out.size(), service.size());
  EXPECT_EQ(metrics.out.substr(metrics.out.size() - service.size()), service) << metrics.out;
}

}  // namespace
}  // namespace corvath_e2e
