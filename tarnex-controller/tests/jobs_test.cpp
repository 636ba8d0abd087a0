#include "handlers/jobs.h"

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "store_parts/task_wire.h"
#include "tarnex/base/hex.h"
#include "tarnex/core/logging.h"
#include "tarnex/domain/policy.h"
#include "tarnex/domain/runbook.h"

namespace tarnex_controller {
namespace {

using testing::ControllerTest;
using tarnex_store::testing::make_agent;
namespace agent = tarnex_domain::agent;

const std::string kRunbook =
    "apiVersion: v1\nkind: Runbook\nmetadata:\n  name: rb\nspec:\n  targets:\n    selector: role=web\n"
    "  tasks:\n    - id: p\n      package:\n        name: vim\n        state: present\n";
const std::string kPolicy =
    "apiVersion: v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  selector:\n    matchLabels:\n      role: web\n"
    "  checks:\n    - id: f\n      file:\n        path: /etc/x\n        sha256: ab\n";

std::string json_string(const std::string& text) { return "\"" + json_escape(text) + "\""; }

class JobsTest : public ControllerTest {
 protected:
  JobsTest() {
    add("a-web-1", agent::AgentStatus::Online, "role");
    add("a-web-2", agent::AgentStatus::Offline, "role");
    add("a-web-3", agent::AgentStatus::Disabled, "role");
    add("a-db-1", agent::AgentStatus::Online, "tier");
  }

  void add(const std::string& id, agent::AgentStatus status, const std::string& key) {
    auto a = make_agent(id, "n-" + id, "abcdef0123456789" + tarnex_base::hex::encode(id));
    a.status = status;
    a.labels = {agent::AgentLabel::new_(key, key == "role" ? "web" : "db").value()};
    with_store([&](tarnex_store::SqliteStore& store) { ASSERT_TRUE(store.insert_agent(a).has_value()); });
  }

  // Rows that a job leaves behind: jobs, assignments and job audit events.
  std::string stored() {
    return raw().scalar("SELECT (SELECT count(*) FROM jobs) || '/' || (SELECT count(*) FROM task_assignments) || '/' ||"
                        " (SELECT count(*) FROM audit_events"
                        " WHERE category IN ('job', 'drift'))");
  }
};

TEST_F(JobsTest, CommandJobForExplicitIdsAndBySelector) {
  HttpResponse answer = admin("POST", "/api/jobs/command",
                              R"({"job_id":"j1","target_agent_ids":["a-db-1","a-web-3"],"selector":"role=","program":"id",)"
                              R"("args":["-u"],"timeout_seconds":5,"confirmed_high_risk":true})");
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "{\"job_id\":\"j1\",\"target_count\":2,\"assignment_count\":2}\n");
  EXPECT_EQ(stored(), "1/2/1");
  EXPECT_EQ(raw().scalar("SELECT actor FROM audit_events WHERE action = 'job_created'"), "admin");

  tarnex_core::logging::ScopedLogCapture capture(tarnex_core::logging::LogProfile::Development);
  answer = admin("POST", "/api/jobs/command",
                 R"({"job_id":"j2","target_agent_ids":[],"selector":"role=web","program":"id",)"
                 R"("timeout_seconds":5,"confirmed_high_risk":true,"confirmed_by":"ops"})");
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "{\"job_id\":\"j2\",\"target_count\":2,\"assignment_count\":2}\n");
  EXPECT_EQ(raw().rows("SELECT agent_id FROM task_assignments WHERE job_id = 'j2' ORDER BY agent_id"),
            (std::vector<std::string>{"a-web-1", "a-web-2"}));
  EXPECT_EQ(raw().scalar("SELECT actor FROM audit_events WHERE target = 'j2'"), "ops");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("job_selector_resolved matched_count=3 selected_count=2 disabled_count=1 offline_count=1"),
            std::string::npos)
      << lines[0];
}

TEST_F(JobsTest, RefusedCommandJobsStoreNothing) {
  const std::string base = R"("program":"id","timeout_seconds":5,"confirmed_high_risk":true)";
  struct Case {
    const char* name;
    std::string body;
    std::uint16_t status;
    std::string error;
  } cases[] = {
      {"unreadable", R"({"job_id":"j"})", 400, "missing field `target_agent_ids` at line 1 column 14"},
      {"no targets", R"({"job_id":"j","target_agent_ids":[],)" + base + "}", 400,
       "command job requires at least one target"},
      {"selector matches only disabled",
       R"({"job_id":"j","target_agent_ids":[],"selector":"agent:n-a-web-3",)" + base + "}", 400,
       "command job requires at least one target"},
      {"invalid selector", R"({"job_id":"j","target_agent_ids":[],"selector":"role=",)" + base + "}", 400,
       "invalid selector: role="},
      {"not confirmed",
       R"({"job_id":"j","target_agent_ids":["a-db-1"],"program":"id","timeout_seconds":5,"confirmed_high_risk":false})",
       400, "high-risk task requires approval"},
      {"zero time-out",
       R"({"job_id":"j","target_agent_ids":["a-db-1"],"program":"id","timeout_seconds":0,"confirmed_high_risk":true})",
       400, "task timeout must be greater than zero"},
      {"blank program",
       R"({"job_id":"j","target_agent_ids":["a-db-1"],"program":" ","timeout_seconds":5,"confirmed_high_risk":true})",
       400, "command program cannot be empty"},
      {"blank job id", R"({"job_id":"","target_agent_ids":["a-db-1"],)" + base + "}", 400, "job id cannot be empty"},
      // Texts that the task signature could not tell from another command's.
      {"program with a colon",
       R"({"job_id":"j","target_agent_ids":["a-db-1"],"program":"x:","args":["y"],"timeout_seconds":5,)"
       R"("confirmed_high_risk":true})",
       400, "command program cannot contain ':'"},
      {"argument with the separator",
       std::string(R"({"job_id":"j","target_agent_ids":["a-db-1"],"program":"id","args":["a)") + "\\u001f" +
           R"(b"],"timeout_seconds":5,"confirmed_high_risk":true})",
       400, "command argument cannot contain U+001F"},
      {"one empty argument",
       R"({"job_id":"j","target_agent_ids":["a-db-1"],"program":"id","args":[""],"timeout_seconds":5,)"
       R"("confirmed_high_risk":true})",
       400, "a single empty command argument cannot be signed"},
      {"unknown target after a known one", R"({"job_id":"j","target_agent_ids":["a-db-1","ghost"],)" + base + "}",
       409, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = admin("POST", "/api/jobs/command", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, error_body(c.error));
    EXPECT_EQ(stored(), "0/0/0");
  }
}

TEST_F(JobsTest, ConflictsWithAnEarlierJobLeaveOnlyThatJob) {
  const std::string first =
      R"({"job_id":"j1","target_agent_ids":["a-db-1"],"program":"id","timeout_seconds":5,"confirmed_high_risk":true,)"
      R"("nonce_prefix":"n"})";
  ASSERT_EQ(admin("POST", "/api/jobs/command", first).status, 201);
  const std::string before = stored();

  HttpResponse answer = admin("POST", "/api/jobs/command", first);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, error_body("UNIQUE constraint failed: jobs.id"));
  // Same nonce prefix and index: the job row was stored before the clashing assignment, and
  // goes with it.
  answer = admin("POST", "/api/jobs/command",
                 R"({"job_id":"j2","target_agent_ids":["a-web-1"],"program":"id","timeout_seconds":5,)"
                 R"("confirmed_high_risk":true,"nonce_prefix":"n"})");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, error_body("UNIQUE constraint failed: task_assignments.nonce"));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(raw().scalar("SELECT id FROM jobs"), "j1");
}

// A lifetime whose expiry lies past the clock's last time point (2262), or a time-out whose
// milliseconds do not fit 63 bits, cannot be signed and stored as asked: refused before any
// target is resolved, with nothing stored. The largest values that fit are kept exactly.
TEST_F(JobsTest, LifetimesTooLargeToRepresentAreRefused) {
  const std::string command = R"({"job_id":"j","target_agent_ids":["a-db-1"],"program":"id","confirmed_high_risk":true,)";
  const std::string runbook =
      R"({"job_id":"r","target_agent_ids":["a-db-1"],"confirmed_high_risk":true,"runbook_document":)" +
      json_string(kRunbook) + ",";
  const std::string drift =
      R"({"job_id":"d","target_agent_ids":["a-db-1"],"policy_document":)" + json_string(kPolicy) + ",";
  const std::string expiry_refused = error_body("expires_in_seconds is too large: 18446744073709551615");
  const std::string timeout_refused = error_body("timeout_seconds is too large: 18446744073709551615");
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    std::string answer;
  } cases[] = {
      {"command, largest expiry", "/api/jobs/command",
       command + R"("timeout_seconds":5,"expires_in_seconds":18446744073709551615})", expiry_refused},
      {"command, expiry past 2262", "/api/jobs/command",
       command + R"("timeout_seconds":5,"expires_in_seconds":10000000000})",
       error_body("expires_in_seconds is too large: 10000000000")},
      {"command, largest time-out", "/api/jobs/command",
       command + R"("timeout_seconds":18446744073709551615})", timeout_refused},
      {"command, first time-out past 63-bit milliseconds", "/api/jobs/command",
       command + R"("timeout_seconds":9223372036854776})", error_body("timeout_seconds is too large: 9223372036854776")},
      {"expiry checked before the selector", "/api/jobs/command",
       R"({"job_id":"j","target_agent_ids":[],"selector":"role=web","program":"id","confirmed_high_risk":true,)"
       R"("timeout_seconds":5,"expires_in_seconds":18446744073709551615})",
       expiry_refused},
      {"runbook, expiry", "/api/jobs/runbook", runbook + R"("expires_in_seconds":18446744073709551615})",
       expiry_refused},
      {"runbook, time-out", "/api/jobs/runbook", runbook + R"("timeout_seconds":18446744073709551615})",
       timeout_refused},
      {"drift check, expiry", "/api/jobs/drift-check", drift + R"("expires_in_seconds":18446744073709551615})",
       expiry_refused},
      {"drift check, time-out", "/api/jobs/drift-check", drift + R"("timeout_seconds":18446744073709551615})",
       timeout_refused},
  };
  tarnex_core::logging::ScopedLogCapture capture(tarnex_core::logging::LogProfile::Development);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = admin("POST", c.target, c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(stored(), "0/0/0");
  }
  EXPECT_TRUE(capture.lines().empty());

  const HttpResponse largest =
      admin("POST", "/api/jobs/command", command + R"("timeout_seconds":9223372036854775,"expires_in_seconds":6000000000})");
  EXPECT_EQ(largest.status, 201) << largest.body;
  EXPECT_EQ(raw().scalar("SELECT timeout_ms FROM jobs"), "9223372036854775000");
  EXPECT_EQ(raw().scalar("SELECT expires_at - issued_at FROM task_assignments"), "6000000000");
}

TEST_F(JobsTest, RunbookAndDriftCheckJobs) {
  std::string bad_runbook = kRunbook;
  bad_runbook.replace(bad_runbook.find("kind: Runbook"), 13, "kind: Other");
  std::string bad_policy = kPolicy;
  bad_policy.replace(bad_policy.find("kind: Policy"), 12, "kind: Other");
  const std::string runbook_error = tarnex_domain::runbook::parse_runbook_document(bad_runbook).error().message();
  const std::string policy_error = tarnex_domain::policy::parse_policy_document(bad_policy).error().message();
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    std::uint16_t status;
    std::string answer;
  } cases[] = {
      {"runbook, default time-out", "/api/jobs/runbook",
       R"({"job_id":"r1","target_agent_ids":["a-web-1"],"confirmed_high_risk":true,"runbook_document":)" +
           json_string(kRunbook) + "}",
       201, "{\"job_id\":\"r1\",\"target_count\":1,\"assignment_count\":1}\n"},
      {"runbook document checked before the selector", "/api/jobs/runbook",
       R"({"job_id":"r2","target_agent_ids":[],"selector":"role=","confirmed_high_risk":true,"runbook_document":)" +
           json_string(bad_runbook) + "}",
       400, error_body(runbook_error)},
      {"runbook without targets", "/api/jobs/runbook",
       R"({"job_id":"r2","target_agent_ids":[],"confirmed_high_risk":true,"runbook_document":)" +
           json_string(kRunbook) + "}",
       400, error_body("runbook job requires at least one target")},
      {"drift check by selector", "/api/jobs/drift-check",
       R"({"job_id":"d1","target_agent_ids":[],"selector":"tier=db","policy_document":)" + json_string(kPolicy) + "}",
       201, "{\"job_id\":\"d1\",\"target_count\":1,\"assignment_count\":1}\n"},
      {"policy checked first", "/api/jobs/drift-check",
       R"({"job_id":"d2","target_agent_ids":[],"selector":"role=","policy_document":)" + json_string(bad_policy) + "}",
       400, error_body(policy_error)},
      {"drift check with a zero time-out", "/api/jobs/drift-check",
       R"({"job_id":"d2","target_agent_ids":["a-db-1"],"timeout_seconds":0,"policy_document":)" +
           json_string(kPolicy) + "}",
       400, error_body("task timeout must be greater than zero")},
      {"drift check without targets", "/api/jobs/drift-check",
       R"({"job_id":"d2","target_agent_ids":[],"policy_document":)" + json_string(kPolicy) + "}", 400,
       error_body("drift check job requires at least one target")},
      {"drift check for an unknown agent", "/api/jobs/drift-check",
       R"({"job_id":"d2","target_agent_ids":["ghost"],"selector":"role=web","policy_document":)" +
           json_string(kPolicy) + "}",
       409, error_body("FOREIGN KEY constraint failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = admin("POST", c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(stored(), "2/2/2");
  EXPECT_EQ(raw().scalar("SELECT timeout_ms || '|' || risk FROM jobs WHERE id = 'r1'"), "30000|high");
  EXPECT_EQ(raw().scalar("SELECT actor || '|' || action FROM audit_events WHERE target = 'd1'"),
            "admin|drift_check_job_created");
}

TEST_F(JobsTest, JobListAndOutput) {
  EXPECT_EQ(admin("GET", "/api/jobs").body, "[]\n");
  with_store([](tarnex_store::SqliteStore& store) {
    auto tx = store.begin_immediate().value();
    for (int i = 0; i < 60; ++i) {
      const tarnex_domain::job::JobRecord job{"job-" + std::to_string(100 + i), std::chrono::seconds(30),
                                              tarnex_domain::job::RiskLevel::Low,
                                              tarnex_domain::job::ApprovalRequirement::NotRequired,
                                              tarnex_domain::job::JobStatus::Queued};
      ASSERT_TRUE(store.save_drift_check_job_record(job, "doc").has_value());
    }
    ASSERT_TRUE(tx.commit().has_value());
  });
  const auto jobs = read_api_record<std::vector<JobSummaryResponse>>(admin("GET", "/api/jobs").body).value();
  ASSERT_EQ(jobs.size(), 50u);
  EXPECT_EQ(jobs[0].command_program, std::nullopt);
  EXPECT_TRUE(jobs[0].command_args.empty());
  EXPECT_EQ(jobs[0].risk, "low");

  ASSERT_EQ(admin("POST", "/api/jobs/command",
                  R"({"job_id":"j","target_agent_ids":["a-db-1"],"program":"id","timeout_seconds":5,)"
                  R"("confirmed_high_risk":true})")
                .status,
            201);
  with_store([](tarnex_store::SqliteStore& store) {
    using tarnex_application::JobOutputStream;
    ASSERT_TRUE(store.append_job_output_chunk_record({"j", "a-db-1", "out", 0, JobOutputStream::Stdout}).has_value());
    ASSERT_TRUE(store.append_job_output_chunk_record({"j", "a-db-1", "err", 1, JobOutputStream::Stderr}).has_value());
  });
  EXPECT_EQ(admin("GET", "/api/jobs/j/output").body,
            R"([{"job_id":"j","agent_id":"a-db-1","stream":"stdout","sequence":0,"data":"out"},)"
            R"({"job_id":"j","agent_id":"a-db-1","stream":"stderr","sequence":1,"data":"err"}])"
            "\n");
  EXPECT_EQ(admin("GET", "/api/jobs/unknown/output").body, "[]\n");
}

// The output of a job is read at "/api/jobs/{job_id}/output": an id that such a path cannot
// carry, or whose path does not fit a request head even fully escaped, is refused for every kind
// of job before anything is stored, and any other id, however unusual, can be read back.
TEST_F(JobsTest, AJobIdThatAPathCannotCarryIsRefusedBeforeAnythingIsStored) {
  auto refused = [](const std::string& shown, const std::string& fault) {
    return error_body("job id \"" + shown + "\" cannot be read back through a request path: " + fault);
  };
  auto refusal = [&](const std::string& id, const char* holds) { return refused(id, std::string("it holds ") + holds); };
  const std::string too_long = "it is longer than 4096 bytes";
  std::string umlauts = "x";
  for (int i = 0; i < 2048; ++i) umlauts += "\u00fc";
  std::string umlauts_shown = "x";
  for (int i = 0; i < 31; ++i) umlauts_shown += "\u00fc";
  struct Case {
    const char* name;
    const char* target;
    std::string id;  // JSON string contents
    std::string answer;
  } cases[] = {
      {"a space", "/api/jobs/command", "a b", refusal("a b", "white space")},
      {"a no-break space", "/api/jobs/command", "a\u00a0b", refusal("a\u00a0b", "white space")},
      {"a line feed", "/api/jobs/command", "a\\nb", refusal("a\nb", "white space")},
      {"a control character", "/api/jobs/command", "a\\u0001b", refusal("a\x01" "b", "a control character")},
      {"DEL", "/api/jobs/command", "a\x7f", refusal("a\x7f", "a control character")},
      {"a slash", "/api/jobs/command", "a/output", refusal("a/output", "'/'")},
      {"a question mark", "/api/jobs/command", "a?b", refusal("a?b", "'?'")},
      {"a hash", "/api/jobs/command", "a#b", refusal("a#b", "'#'")},
      {"a percent sign", "/api/jobs/command", "a%20b", refusal("a%20b", "'%'")},
      {"a runbook", "/api/jobs/runbook", "r 1", refusal("r 1", "white space")},
      {"a drift check", "/api/jobs/drift-check", "d/1", refusal("d/1", "'/'")},
      {"one byte too long", "/api/jobs/command", std::string(4097, 'j'),
       refused(std::string(64, 'j') + "... (4097 bytes)", too_long)},
      {"a runbook's, shown cut", "/api/jobs/runbook", std::string(20000, 'r'),
       refused(std::string(64, 'r') + "... (20000 bytes)", too_long)},
      {"a drift check's", "/api/jobs/drift-check", std::string(100000, 'd'),
       refused(std::string(64, 'd') + "... (100000 bytes)", too_long)},
      {"too long in bytes, shown cut at a whole letter", "/api/jobs/command", umlauts,
       refused(umlauts_shown + "... (4097 bytes)", too_long)},
      {"a dot, which a browser drops", "/api/jobs/command", ".", refused(".", "it is \".\", which a browser resolves away")},
      {"two dots", "/api/jobs/runbook", "..", refused("..", "it is \"..\", which a browser resolves away")},
      {"blank stays the use case's refusal", "/api/jobs/command", "  ", error_body("job id cannot be empty")},
  };
  auto body = [](const char* target, const std::string& id) {
    const std::string head = R"({"job_id":")" + id + R"(","target_agent_ids":["a-db-1"],)";
    if (std::string_view(target) == "/api/jobs/runbook") {
      return head + R"("confirmed_high_risk":true,"runbook_document":)" + json_string(kRunbook) + "}";
    }
    if (std::string_view(target) == "/api/jobs/drift-check") {
      return head + R"("policy_document":)" + json_string(kPolicy) + "}";
    }
    return head + R"("program":"id","timeout_seconds":5,"confirmed_high_risk":true})";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = admin("POST", c.target, body(c.target, c.id));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(stored(), "0/0/0");
  }
  for (const std::string& unusual : {std::string("job:1,(x)*é~"), std::string("..."), std::string(4096, 'l')}) {
    SCOPED_TRACE(unusual.substr(0, 16));
    ASSERT_EQ(admin("POST", "/api/jobs/command", body("/api/jobs/command", unusual)).status, 201);
    with_store([&](tarnex_store::SqliteStore& store) {
      ASSERT_TRUE(store.append_job_output_chunk_record({unusual, "a-db-1", "out", 0,
                                                        tarnex_application::JobOutputStream::Stdout})
                      .has_value());
    });
    EXPECT_EQ(admin("GET", "/api/jobs/" + unusual + "/output").body,
              R"([{"job_id":")" + unusual + R"(","agent_id":"a-db-1","stream":"stdout","sequence":0,"data":"out"}])" "\n");
  }
}

// A browser escapes what a path segment cannot carry as it is, non-ASCII letters among it. The
// job-id segment of the output route alone is decoded, and strictly: a segment that does not
// decode to an id that could be accepted names no job, whatever is stored. A segment without
// escapes names the id it is, so that jobs stored before ids were checked stay readable.
TEST_F(JobsTest, TheOutputRouteDecodesTheEscapesOfItsJobIdAlone) {
  auto create = [&](const std::string& id) {
    ASSERT_EQ(admin("POST", "/api/jobs/command",
                    R"({"job_id":)" + json_string(id) +
                        R"(,"target_agent_ids":["a-db-1"],"program":"id","timeout_seconds":5,"confirmed_high_risk":true})")
                  .status,
              201)
        << id;
  };
  // A job stored under an id that is refused today: a copy of an accepted job's row.
  auto store_before_checks = [&](const std::string& id) {
    create("template");
    raw().exec("CREATE TEMP TABLE copied AS SELECT * FROM jobs WHERE id = 'template';"
               "UPDATE copied SET id = '" + id + "'; INSERT INTO jobs SELECT * FROM copied; DROP TABLE copied;"
               "DELETE FROM jobs WHERE id = 'template'");
  };
  const std::vector<std::string> accepted = {"a:b", "deploy@web", "a+b", "a=b,c", "\u00fc", "j\u00f6b-\u00fc-\u65e5\u672c"};
  const std::vector<std::string> legacy = {"a/b", "a%3Ab", "a b"};
  for (const auto& id : accepted) create(id);
  for (const auto& id : legacy) store_before_checks(id);
  with_store([&](tarnex_store::SqliteStore& store) {
    for (const auto* ids : {&accepted, &legacy}) {
      for (const auto& id : *ids) {
        ASSERT_TRUE(store.append_job_output_chunk_record({id, "a-db-1", id, 0,
                                                          tarnex_application::JobOutputStream::Stdout})
                        .has_value());
      }
    }
  });
  auto output_of = [](const std::string& id) {
    return R"([{"job_id":)" + json_string(id) + R"(,"agent_id":"a-db-1","stream":"stdout","sequence":0,"data":)" +
           json_string(id) + "}]\n";
  };
  struct Case {
    const char* name;
    std::string segment;
    std::optional<std::string> job;  // none: no job, answered as an unknown job is
  };
  const Case cases[] = {
      {"':' as written", "a:b", "a:b"},
      {"':' escaped", "a%3Ab", "a:b"},
      {"an escape in lower case", "a%3ab", "a:b"},
      {"'@' escaped", "deploy%40web", "deploy@web"},
      {"'+' as written is no space", "a+b", "a+b"},
      {"'=' and ',' escaped", "a%3Db%2Cc", "a=b,c"},
      {"a non-ASCII letter as written", "\u00fc", "\u00fc"},
      {"a non-ASCII letter escaped", "%C3%BC", "\u00fc"},
      {"non-ASCII letters escaped as the app sends them", "j%C3%B6b-%C3%BC-%E6%97%A5%E6%9C%AC",
       "j\u00f6b-\u00fc-\u65e5\u672c"},
      {"an id stored before the checks, as written", "a/b", "a/b"},
      {"an escape cut short", "a%3", std::nullopt},
      {"a percent sign alone", "%", std::nullopt},
      {"an escape that is not hex", "a%3Gb", std::nullopt},
      {"bytes that are not UTF-8", "%C3", std::nullopt},
      {"an overlong form of ':'", "a%C0%BAb", std::nullopt},
      {"a decoded '/'", "a%2Fb", std::nullopt},
      {"a decoded '%', never decoded twice", "a%253Ab", std::nullopt},
      {"decoded white space", "a%20b", std::nullopt},
      {"a decoded NUL", "a%00b", std::nullopt},
      {"an unknown job", "nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = admin("GET", "/api/jobs/" + c.segment + "/output");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.job ? output_of(*c.job) : "[]\n");
  }

  // Every other route keeps its target byte for byte.
  struct Other {
    const char* method;
    std::string target;
    std::uint16_t status;
  };
  const Other others[] = {
      {"GET", "/api/agents/a-db-1", 200},
      {"GET", "/api/agents/a%2Ddb-1", 404},
      {"POST", "/api/agents/a%2Ddb-1/revoke-key", 404},
      {"GET", "/api%2Fjobs/a:b/output", 404},
      {"GET", "/api/jobs/a:b%2Foutput", 404},
      {"GET", "/api/job%73", 404},
  };
  for (const Other& c : others) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(admin(c.method, c.target).status, c.status);
  }
}

TEST(TaskEnvelopeToWire, MillisecondsAndEmptySignature) {
  const tarnex_domain::job::TaskEnvelope envelope{
      "j", "t", agent::AgentId::new_("a1").value(), "n", "command:0:a1:id:", std::nullopt,
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)),
      std::chrono::system_clock::time_point(std::chrono::seconds(-5))};
  EXPECT_EQ(task_envelope_to_wire(envelope),
            (tarnex_protocol::SignedTaskEnvelopeWire{"j", "t", "a1", 1500, 0, "n", "command:0:a1:id:", ""}));
}

}  // namespace
}  // namespace tarnex_controller
