#include "net/store_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tarnex_controller::net {
namespace {

// Work posted while the store thread is held busy, then released at once: the order in which
// the thread takes it up is the order that the executor chose.
class HeldExecutor {
 public:
  HeldExecutor() {
    executor_.post(StoreExecutor::Priority::Request, [this] {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return released_; });
    });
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
  // Arrival order interleaves the two sessions, as a backlog of sessions does.
  executor.post_step(newer, held.record("newer 1"));
  executor.post_step(older, held.record("older 1"));
  executor.post(StoreExecutor::Priority::Session, held.record("unnumbered"));
  executor.post_step(newer, held.record("newer 2"));
  executor.post_step(older, held.record("older 2"));
  executor.post(StoreExecutor::Priority::Request, held.record("request"));
  EXPECT_EQ(held.release_and_wait(6),
            (std::vector<std::string>{"request", "older 1", "older 2", "newer 1", "newer 2", "unnumbered"}));
}

TEST(StoreExecutorTest, ARequestPostedBetweenSessionStepsRunsBeforeTheNextStep) {
  HeldExecutor held;
  StoreExecutor& executor = held.executor();
  const auto session = executor.open_session();
  executor.post_step(session, [&] { executor.post(StoreExecutor::Priority::Request, held.record("request")); });
  executor.post_step(session, held.record("step 2"));
  EXPECT_EQ(held.release_and_wait(2), (std::vector<std::string>{"request", "step 2"}));
}

}  // namespace
}  // namespace tarnex_controller::net
