#include "store_parts/target_sweep.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "controller_fixture.h"
#include "handlers/jobs.h"
#include "net/sweep_runner.h"
#include "session_fixture.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/http_bridge.h"
#include "tarnex/core/logging.h"

namespace tarnex_controller {
namespace {

using std::chrono::milliseconds;
using tarnex_store::testing::must;
using tarnex_core::logging::LogProfile;
using tarnex_core::logging::ScopedLogCapture;

const auto kUnlimited = std::chrono::steady_clock::duration::max();

class SweepTest : public ::testing::Test, public testing::StoreFixture {
 protected:
  SweepTest() {
    for (const char* id : {"agent-1", "agent-2", "agent-3"}) add_agent(id);
  }

  // Every assignment of the job expired a second ago.
  void expire(const std::string& job_id) {
    raw().exec("UPDATE task_assignments SET expires_at = unixepoch() - 1 WHERE job_id = '" + job_id + "'");
  }

  void deliver(const std::string& job_id, const std::string& agent_id) {
    with_store([&](tarnex_store::SqliteStore& store) { must(store.mark_target_delivered(job_id, agent_id)); });
  }

  tarnex::Result<SweepProgress, ControllerError> batch(SweepPass& pass) {
    tarnex::Result<SweepProgress, ControllerError> progress = SweepProgress{};
    with_store([&](tarnex_store::SqliteStore& store) {
      progress = pass.next_batch(store, std::chrono::system_clock::now());
    });
    return progress;
  }

  SweepProgress sweep(SweepBatch size, const SessionOpen& session_open = {}) {
    SweepPass pass(session_open, size);
    auto progress = batch(pass);
    EXPECT_TRUE(progress) << progress.error().message();
    return progress.value_or(SweepProgress{});
  }

  // "job|value" of every job_failed event, oldest first.
  std::vector<std::string> failures() {
    return raw().rows("SELECT target, value_text FROM audit_events WHERE action = 'job_failed' ORDER BY id");
  }
};

// A batch stops at its size or when its time is spent, but always finishes one target, and it
// says whether another turn is needed; nothing is finished twice.
TEST_F(SweepTest, BatchesAreBoundedAndSayWhetherMoreIsLeft) {
  command_job("job-1", {"agent-1", "agent-2", "agent-3"});
  expire("job-1");
  struct Turn {
    SweepBatch batch;
    std::size_t finished;
    bool more;
    const char* status;
  };
  const Turn turns[] = {
      {{1, kUnlimited}, 1, true, "running"},
      {{50, std::chrono::steady_clock::duration::zero()}, 1, true, "running"},
      {{2, kUnlimited}, 1, false, "failed"},
      {{2, kUnlimited}, 0, false, "failed"},
  };
  int n = 0;
  for (const auto& turn : turns) {
    SCOPED_TRACE(++n);
    const auto progress = sweep(turn.batch, [](std::string_view, std::string_view) { return false; });
    EXPECT_EQ(progress.finished, turn.finished);
    EXPECT_EQ(progress.more, turn.more);
    EXPECT_EQ(job_status("job-1"), turn.status);
  }
  EXPECT_EQ(failures().size(), 3u);
}

// A delivered target without its final message is finished only once no open session holds it;
// without a way to tell, none is. A target whose own session ended is finished even while its
// agent has another session open (one whose finish failed to write, left behind by an agent that
// keeps connecting). Expired assignments are finished either way. A pass walks past the targets
// it leaves, so that small batches still come to an end.
TEST_F(SweepTest, DeliveredTargetsAreLeftToTheirOpenSessions) {
  command_job("job-1", {"agent-1", "agent-2", "agent-3"});
  command_job("job-2", {"agent-1", "agent-2", "agent-3"});
  for (const char* agent : {"agent-1", "agent-2", "agent-3"}) deliver("job-1", agent);
  deliver("job-2", "agent-2");
  expire("job-2");
  struct Case {
    const char* name;
    SessionOpen session_open;
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {"sessions unknown", {}, {"job-2|agent_id=agent-1,reason=expired", "job-2|agent_id=agent-3,reason=expired"}},
      {"agent-2's open session holds job-1",
       [](std::string_view agent, std::string_view job) { return agent == "agent-2" && job == "job-1"; },
       {"job-1|agent_id=agent-1,reason=no_result", "job-1|agent_id=agent-3,reason=no_result",
        "job-2|agent_id=agent-2,reason=no_result"}},
      {"no session open", [](std::string_view, std::string_view) { return false; },
       {"job-1|agent_id=agent-2,reason=no_result"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = failures().size();
    SweepPass pass(c.session_open, SweepBatch{1, kUnlimited});
    int batches = 0;
    for (bool more = true; more && batches < 20; ++batches) {
      const auto progress = batch(pass);
      ASSERT_TRUE(progress) << progress.error().message();
      more = progress->more;
    }
    EXPECT_LT(batches, 20);
    const auto all = failures();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.failures);
  }
  EXPECT_EQ(job_status("job-1"), "failed");
  EXPECT_EQ(job_status("job-2"), "failed");
}

// The finishes of one batch share its transaction: when one event cannot be written, no target
// of the batch is finished and no event stays, so that no finish is ever stored without its
// event; the next batch does the whole work again.
TEST_F(SweepTest, ABatchThatCannotWriteAnEventFinishesNothing) {
  command_job("job-1", {"agent-1", "agent-2", "agent-3"});
  expire("job-1");
  raw().exec(
      "CREATE TRIGGER refuse_agent_2 BEFORE INSERT ON audit_events WHEN NEW.value_text LIKE '%agent-2%' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  SweepPass pass({}, SweepBatch{50, kUnlimited});
  const auto refused = batch(pass);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "store error: ConstraintViolation(\"database or disk is full\")");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM job_targets"), "0");
  EXPECT_EQ(failures(), std::vector<std::string>{});
  EXPECT_EQ(job_status("job-1"), "queued");

  raw().exec("DROP TRIGGER refuse_agent_2");
  EXPECT_EQ(sweep(SweepBatch{50, kUnlimited}).finished, 3u);
  EXPECT_EQ(failures().size(), 3u);
}

// Finishing a target writes it and its event together; a target finished already, or an agent
// that is no target of the job, changes nothing and writes nothing.
TEST_F(SweepTest, AFinishIsOneTransactionWithItsEvent) {
  command_job("job-1", {"agent-1"});
  deliver("job-1", "agent-1");
  raw().exec(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON audit_events "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  const auto at = tarnex_base::time::from_epoch_seconds(1'700'000'000);
  with_store([&](tarnex_store::SqliteStore& store) {
    EXPECT_FALSE(finish_open_target(store, "job-1", "agent-1", TargetFailure::NoResult, at));
  });
  EXPECT_EQ(raw().scalar("SELECT status FROM job_targets"), "running");
  raw().exec("DROP TRIGGER refuse_events");
  with_store([&](tarnex_store::SqliteStore& store) {
    EXPECT_EQ(finish_open_target(store, "job-1", "agent-1", TargetFailure::NoResult, at).value(), true);
    EXPECT_EQ(finish_open_target(store, "job-1", "agent-1", TargetFailure::Refused, at).value(), false);
    EXPECT_EQ(finish_open_target(store, "job-1", "agent-2", TargetFailure::Expired, at).value(), false);
  });
  EXPECT_EQ(failures(), std::vector<std::string>{"job-1|agent_id=agent-1,reason=no_result"});
  EXPECT_EQ(job_status("job-1"), "failed");
}

// At start no session is open: every delivered target without its final message and every
// expired assignment is finished, over as many batches as it takes.
TEST_F(SweepTest, AtStartEveryTargetThatCannotAnswerIsFinished) {
  command_job("job-1", {"agent-1", "agent-2"});
  command_job("job-2", {"agent-3"});
  deliver("job-1", "agent-1");
  expire("job-2");
  deliver("job-2", "agent-3");
  command_job("job-3", {"agent-3"});
  expire("job-3");
  with_store([](tarnex_store::SqliteStore& store) {
    EXPECT_EQ(sweep_all_overdue_targets(store, std::chrono::system_clock::now()).value(), 3u);
  });
  EXPECT_EQ(failures(), (std::vector<std::string>{"job-3|agent_id=agent-3,reason=expired",
                                                  "job-1|agent_id=agent-1,reason=no_result",
                                                  "job-2|agent_id=agent-3,reason=no_result"}));
  // agent-2's assignment has not expired: its job goes on.
  EXPECT_EQ(job_status("job-1"), "running");
}

// ---- the periodic pass ---------------------------------------------------------------------

// Waits until the flag reads false, for at most a few seconds.
bool clears(const std::shared_ptr<std::atomic<bool>>& flag) {
  for (int i = 0; i < 500 && flag->load(); ++i) std::this_thread::sleep_for(milliseconds(10));
  return !flag->load();
}

// The flag says a pass is running from its start until it ends, on every way it can end: the
// last batch, a failure, an exception, the executor stopping with the next batch queued, or the
// batch dropped by a full upkeep queue.
TEST(SweepRunTest, TheFlagIsClearedHoweverThePassEnds) {
  ScopedLogCapture logs{LogProfile::Development};
  struct Case {
    const char* name;
    std::function<tarnex::Result<SweepProgress, ControllerError>(int batch)> step;
    int batches;
  };
  const Case cases[] = {
      {"three batches", [](int n) { return SweepProgress{1, n < 3}; }, 3},
      {"a failure",
       [](int) { return tarnex::Result<SweepProgress, ControllerError>(tarnex::Err(ControllerError::json("no"))); },
       1},
      {"a throw",
       [](int n) -> tarnex::Result<SweepProgress, ControllerError> {
         if (n == 2) throw std::runtime_error("batch threw");
         return SweepProgress{1, true};
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto executor = std::make_shared<net::StoreExecutor>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto run = SweepRun::start(flag);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(SweepRun::start(flag), nullptr);
    auto count = std::make_shared<std::atomic<int>>(0);
    net::post_sweep_batch(executor, std::move(run), [count, step = c.step] { return step(++*count); });
    EXPECT_TRUE(clears(flag));
    EXPECT_EQ(count->load(), c.batches);
    EXPECT_NE(SweepRun::start(flag), nullptr);
    executor->stop();
  }

  // A pass whose next batch waits behind other work when the executor stops.
  auto executor = std::make_shared<net::StoreExecutor>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable changed;
  bool blocked = false;
  bool release = false;
  ASSERT_TRUE(executor->try_post_request(
      [&] {
        std::unique_lock lock(mutex);
        blocked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      },
      1));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return blocked; });
  }
  net::post_sweep_batch(executor, SweepRun::start(flag), [] { return SweepProgress{1, true}; });
  EXPECT_TRUE(flag->load());
  std::thread stopper([&] { executor->stop(); });
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  stopper.join();
  EXPECT_FALSE(flag->load());

  // A batch dropped because the upkeep queue is full ends the pass at once: the next periodic
  // sweep starts a new one.
  auto busy = std::make_shared<net::StoreExecutor>(tarnex_sys::system_clock(), 0);
  net::post_sweep_batch(busy, SweepRun::start(flag), [] { return SweepProgress{1, true}; });
  EXPECT_FALSE(flag->load());
  EXPECT_NE(SweepRun::start(flag), nullptr);
}

// ---- the job routes ------------------------------------------------------------------------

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

  std::string job_list_status() {
    const auto jobs = read_api_record<std::vector<JobSummaryResponse>>(admin("GET", "/api/jobs").body).value();
    return jobs.empty() ? "<none>" : jobs[0].status;
  }
};

// What the job routes show is true: an expired target is finished before they answer.
TEST_F(SweptRoutesTest, JobListAndOutputFinishOverdueTargetsFirst) {
  expired_job("j-list");
  EXPECT_EQ(job_list_status(), "failed");

  expired_job("j-output");
  EXPECT_EQ(admin("GET", "/api/jobs/j-output/output").body, "[]\n");
  EXPECT_EQ(raw().scalar("SELECT status FROM jobs WHERE id = 'j-output'"), "failed");
  EXPECT_EQ(raw().rows("SELECT target, value_text FROM audit_events WHERE action = 'job_failed' ORDER BY id"),
            (std::vector<std::string>{"j-list|agent_id=a-1,reason=expired", "j-output|agent_id=a-1,reason=expired"}));
}

// A read route finishes at most one batch; the rest is the periodic sweep's.
TEST_F(SweptRoutesTest, AReadFinishesAtMostOneBatch) {
  raw().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO agents (id, name, public_key, fingerprint, status) "
      "SELECT printf('b-%03d', i), printf('host-b-%03d', i), 'pk', printf('%016d', i), 'online' FROM n;"
      "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, command_program) "
      "VALUES ('j-big', 'queued', 'high', 'admin_confirmation', 5000, 'id');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO task_assignments (id, job_id, agent_id, nonce, payload_hash, signature, expires_at) "
      "SELECT printf('t-%03d', i), 'j-big', printf('b-%03d', i), printf('n-%03d', i), 'p', 's', unixepoch() - 1 "
      "FROM n");
  EXPECT_EQ(job_list_status(), "running");
  const auto finished = std::stoi(raw().scalar("SELECT count(*) FROM job_targets WHERE status = 'failed'"));
  EXPECT_GE(finished, 1);
  EXPECT_LE(finished, static_cast<int>(SweepBatch{}.max_targets));
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM audit_events WHERE action = 'job_failed'"), std::to_string(finished));
}

// A sweep that cannot write does not turn a read into a failure: the route logs why and answers
// what is stored.
TEST_F(SweptRoutesTest, ReadsAreAnsweredWhenTheSweepCannotWrite) {
  ScopedLogCapture logs{LogProfile::Development};
  expired_job("j-1");
  raw().exec(
      "CREATE TRIGGER full_disk BEFORE INSERT ON job_targets "
      "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
  const auto list = admin("GET", "/api/jobs");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(read_api_record<std::vector<JobSummaryResponse>>(list.body).value().at(0).status, "queued");
  const auto output = admin("GET", "/api/jobs/j-1/output");
  EXPECT_EQ(output.status, 200);
  EXPECT_EQ(output.body, "[]\n");
  std::size_t logged = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("controller_target_sweep_failed") != std::string::npos &&
        line.find("database or disk is full") != std::string::npos) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 2u);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM audit_events WHERE action = 'job_failed'"), "0");

  raw().exec("DROP TRIGGER full_disk");
  EXPECT_EQ(job_list_status(), "failed");
}

}  // namespace
}  // namespace tarnex_controller
