#include "net/store_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnex/core/logging.h"

namespace tarnex_controller::net {
namespace {

// Requests go in as the server's connections post them; the tests that order work leave the
// bound out of the way.
constexpr std::size_t kNoBound = 1000;

void post_request(StoreExecutor& executor, std::function<void()> work) {
  EXPECT_TRUE(executor.try_post_request(std::move(work), kNoBound));
}

// Work posted while the store thread is held busy, then released at once: the order in which
// the thread takes it up is the order that the executor chose. The thread is held by work of
// the kind `held_by`, which counts as the first of its kind's turn.
class HeldExecutor {
 public:
  explicit HeldExecutor(StoreExecutor::Priority held_by = StoreExecutor::Priority::Request,
                        std::size_t batch = StoreExecutor::kDefaultBatch)
      : executor_(batch) {
    auto hold = [this] {
      std::unique_lock lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
    if (held_by == StoreExecutor::Priority::Request) {
      post_request(executor_, hold);
    } else {
      executor_.post_step(executor_.open_session(), hold);
    }
    // Nothing else may be waiting when the thread takes up the holding work.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_; });
  }

  ~HeldExecutor() {
    // A test that stopped early must not leave the thread held, or stopping it would hang.
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  StoreExecutor& executor() { return executor_; }
  std::function<void()> record(std::string name) {
    return [this, name = std::move(name)] {
      std::lock_guard lock(mutex_);
      ran_.push_back(name);
      changed_.notify_all();
    };
  }

  // Releases the thread and waits (bounded) until `count` recorded items have run.
  std::vector<std::string> release_and_wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ran_.size() >= count; });
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::vector<std::string> ran_;
  StoreExecutor executor_;  // last: its thread stops before the state above goes
};

TEST(StoreExecutorTest, RequestsFirstThenTheOldestSessionsStepsInOrder) {
  HeldExecutor held;
  StoreExecutor& executor = held.executor();
  const auto older = executor.open_session();
  const auto newer = executor.open_session();
  ASSERT_LT(older, newer);
  // Arrival order interleaves the two sessions, as a backlog of sessions does; upkeep counts as
  // a session newer than both.
  executor.post_step(newer, held.record("newer 1"));
  executor.post_step(older, held.record("older 1"));
  executor.post_upkeep(held.record("upkeep"));
  executor.post_step(newer, held.record("newer 2"));
  executor.post_step(older, held.record("older 2"));
  post_request(executor, held.record("request"));
  EXPECT_EQ(held.release_and_wait(6),
            (std::vector<std::string>{"request", "older 1", "older 2", "newer 1", "newer 2", "upkeep"}));
}

TEST(StoreExecutorTest, ARequestPostedDuringABatchOfStepsRunsBeforeTheNextBatch) {
  HeldExecutor held(StoreExecutor::Priority::Request, 2);
  StoreExecutor& executor = held.executor();
  const auto session = executor.open_session();
  executor.post_step(session, [&] {
    held.record("step 1")();
    post_request(executor, held.record("request"));
  });
  executor.post_step(session, held.record("step 2"));
  executor.post_step(session, held.record("step 3"));
  EXPECT_EQ(held.release_and_wait(4), (std::vector<std::string>{"step 1", "step 2", "request", "step 3"}));
}

// A backlog of either kind holds the other back by one batch at most, whichever kind had the
// store when both backlogs formed.
TEST(StoreExecutorTest, RequestsAndSessionStepsTakeTurnsInBatches) {
  struct Case {
    StoreExecutor::Priority held_by;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {StoreExecutor::Priority::Session,
       {"s0", "s1", "r0", "r1", "r2", "s2", "s3", "s4", "r3", "r4", "r5", "s5", "s6", "s7", "r6", "r7"}},
      {StoreExecutor::Priority::Request,
       {"r0", "r1", "s0", "s1", "s2", "r2", "r3", "r4", "s3", "s4", "s5", "r5", "r6", "r7", "s6", "s7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_by == StoreExecutor::Priority::Session ? "held by a step" : "held by a request");
    HeldExecutor held(c.held_by, 3);
    StoreExecutor& executor = held.executor();
    for (int i = 0; i < 8; ++i) post_request(executor, held.record("r" + std::to_string(i)));
    for (int i = 0; i < 8; ++i) executor.post_step(executor.open_session(), held.record("s" + std::to_string(i)));
    EXPECT_EQ(held.release_and_wait(16), c.order);
  }
}

// Beyond the bound a request is refused and never run; the refusal is logged once while the
// queue stays full. The session bound counts sessions with a step waiting, not steps.
TEST(StoreExecutorTest, BoundsRefuseNewWorkWithoutQueuingIt) {
  tarnex_core::logging::ScopedLogCapture logs(tarnex_core::logging::LogProfile::Development);
  HeldExecutor held;
  StoreExecutor& executor = held.executor();
  EXPECT_TRUE(executor.try_post_request(held.record("r0"), 2));
  EXPECT_TRUE(executor.try_post_request(held.record("r1"), 2));
  EXPECT_FALSE(executor.try_post_request(held.record("refused 1"), 2));
  EXPECT_FALSE(executor.try_post_request(held.record("refused 2"), 2));

  // Upkeep waiting for the store is not a session.
  executor.post_upkeep(held.record("upkeep"));
  EXPECT_TRUE(executor.admits_session(1));
  EXPECT_TRUE(executor.admits_session(2));
  const auto first = executor.open_session();
  executor.post_step(first, held.record("s0 1"));
  executor.post_step(first, held.record("s0 2"));
  EXPECT_TRUE(executor.admits_session(2));
  executor.post_step(executor.open_session(), held.record("s1"));
  EXPECT_FALSE(executor.admits_session(2));
  EXPECT_FALSE(executor.admits_session(2));
  // A session that has started is never refused a step.
  executor.post_step(first, held.record("s0 3"));

  EXPECT_EQ(held.release_and_wait(7),
            (std::vector<std::string>{"r0", "r1", "upkeep", "s0 1", "s0 2", "s0 3", "s1"}));
  EXPECT_TRUE(executor.admits_session(2));
  EXPECT_TRUE(executor.try_post_request(held.record("r2"), 2));
  EXPECT_EQ(held.release_and_wait(8).back(), "r2");

  std::vector<std::string> full;
  for (const auto& line : logs.lines()) {
    if (line.find("controller_store_queue_full") != std::string::npos) full.push_back(line);
  }
  ASSERT_EQ(full.size(), 2u);
  EXPECT_NE(full[0].find("WARN tarnex_controller: controller_store_queue_full queue=requests max_waiting=2"),
            std::string::npos)
      << full[0];
  EXPECT_NE(full[1].find("queue=sessions max_waiting=2"), std::string::npos) << full[1];
}

}  // namespace
}  // namespace tarnex_controller::net
