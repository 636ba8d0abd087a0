#include "tarnex/controller/target_sweep.h"

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "session_fixture.h"
#include "tarnex/controller/handlers/jobs.h"
#include "tarnex/controller/http_bridge.h"

namespace tarnex_controller {
namespace {

using std::chrono::milliseconds;

class SweepTest : public ::testing::Test, public testing::StoreFixture {
 protected:
  SweepTest() {
    for (const char* id : {"agent-1", "agent-2", "agent-3"}) add_agent(id);
  }

  // Every assignment of the job expired a second ago.
  void expire(const std::string& job_id) {
    raw().exec("UPDATE task_assignments SET expires_at = unixepoch() - 1 WHERE job_id = '" + job_id + "'");
  }

  SweepProgress sweep(SweepBatch batch) {
    SweepProgress progress;
    with_store([&](tarnex_store::SqliteStore& store) {
      auto swept = sweep_overdue_targets(store, std::chrono::system_clock::now(), batch);
      ASSERT_TRUE(swept) << swept.error().message();
      progress = *swept;
    });
    return progress;
  }
};

// A batch stops at its size or when its time is spent, but always finishes one target, and it
// says whether another turn is needed; nothing is finished twice.
TEST_F(SweepTest, BatchesAreBoundedAndSayWhetherMoreIsLeft) {
  const auto unlimited = std::chrono::steady_clock::duration::max();
  command_job("job-1", {"agent-1", "agent-2", "agent-3"});
  expire("job-1");
  struct Turn {
    SweepBatch batch;
    std::size_t finished;
    bool more;
    const char* status;
  };
  const Turn turns[] = {
      {{1, unlimited}, 1, true, "running"},
      {{50, std::chrono::steady_clock::duration::zero()}, 1, true, "running"},
      {{2, unlimited}, 1, false, "failed"},
      {{2, unlimited}, 0, false, "failed"},
  };
  int n = 0;
  for (const auto& turn : turns) {
    SCOPED_TRACE(++n);
    const auto progress = sweep(turn.batch);
    EXPECT_EQ(progress.finished, turn.finished);
    EXPECT_EQ(progress.more, turn.more);
    EXPECT_EQ(job_status("job-1"), turn.status);
  }
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM audit_events WHERE action = 'job_failed'"), "3");
}

class SweptRoutesTest : public testing::ControllerTest {
 protected:
  SweptRoutesTest() {
    with_store([](tarnex_store::SqliteStore& store) {
      ASSERT_TRUE(store.insert_agent(tarnex_store::testing::make_agent("a-1", "n-1", "abcdef0123456789")).has_value());
    });
  }

  void expired_job(const std::string& id) {
    const std::string body = R"({"job_id":")" + id +
                             R"(","target_agent_ids":["a-1"],"program":"id","timeout_seconds":5,"confirmed_high_risk":true})";
    ASSERT_EQ(admin("POST", "/api/jobs/command", body).status, 201);
    raw().exec("UPDATE task_assignments SET expires_at = unixepoch() - 1 WHERE job_id = '" + id + "'");
  }
};

// What the job routes show is true: an expired target is finished before they answer.
TEST_F(SweptRoutesTest, JobListAndOutputFinishOverdueTargetsFirst) {
  expired_job("j-list");
  const auto jobs = read_api_record<std::vector<JobSummaryResponse>>(admin("GET", "/api/jobs").body).value();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "failed");

  expired_job("j-output");
  EXPECT_EQ(admin("GET", "/api/jobs/j-output/output").body, "[]\n");
  EXPECT_EQ(raw().scalar("SELECT status FROM jobs WHERE id = 'j-output'"), "failed");
  EXPECT_EQ(raw().rows("SELECT target, value_text FROM audit_events WHERE action = 'job_failed' ORDER BY id"),
            (std::vector<std::string>{"j-list|agent_id=a-1,reason=expired", "j-output|agent_id=a-1,reason=expired"}));
}

}  // namespace
}  // namespace tarnex_controller
