#include "net/store_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnex/core/logging.h"

namespace tarnex_controller::net {
namespace {

using namespace std::chrono_literals;

// Requests go in as the server's connections post them; the tests that order work leave the
// bound out of the way.
constexpr std::size_t kNoBound = 1000;
constexpr auto kNoWaitBound = std::chrono::hours(1);

void post_request(StoreExecutor& executor, std::function<void()> work) {
  EXPECT_TRUE(executor.try_post_request(std::move(work), kNoBound));
}

enum class Held { Request, Step, Upkeep };

// Work posted while the store thread is held busy, then released at once: the order in which
// the thread takes it up is the order that the executor chose. The thread is held by work of
// the kind `held_by`, which counts as the last work run.
class HeldExecutor {
 public:
  explicit HeldExecutor(Held held_by = Held::Request, const tarnex_sys::Clock& clock = tarnex_sys::system_clock(),
                        std::size_t upkeep_max = StoreExecutor::kUpkeepWaitingMax)
      : executor_(clock, upkeep_max) {
    hold(held_by);
  }

  ~HeldExecutor() {
    // A test that stopped early must not leave the thread held, or stopping it would hang.
    std::lock_guard lock(mutex_);
    released_ = holds_;
    changed_.notify_all();
  }

  // Holds the thread with work of the kind `by` and returns once it runs: nothing else may be
  // waiting then.
  void hold(Held by) {
    std::unique_lock lock(mutex_);
    const unsigned number = ++holds_;
    auto holding = [this, number] {
      std::unique_lock inner(mutex_);
      held_ = number;
      changed_.notify_all();
      changed_.wait(inner, [&] { return released_ >= number; });
    };
    lock.unlock();
    if (by == Held::Request) {
      post_request(executor_, holding);
    } else if (by == Held::Step) {
      executor_.post_step(executor_.open_session(), holding);
    } else {
      executor_.post_upkeep(holding);
    }
    lock.lock();
    changed_.wait_for(lock, 10s, [&] { return held_ == number; });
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
    released_ = holds_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return ran_.size() >= count; });
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned holds_ = 0;
  unsigned held_ = 0;
  unsigned released_ = 0;
  std::vector<std::string> ran_;
  StoreExecutor executor_;  // last: its thread stops before the state above goes
};

// Posts work named by its kind: "r…" a request, "u…" upkeep, "sN…" a step of the N-th session
// (sessions are opened in the order of their numbers, so a smaller N is an older session).
void post_named(HeldExecutor& held, std::map<char, std::uint64_t>& sessions, const std::string& name) {
  StoreExecutor& executor = held.executor();
  if (name[0] == 'r') return post_request(executor, held.record(name));
  if (name[0] == 'u') return executor.post_upkeep(held.record(name));
  executor.post_step(sessions.at(name[1]), held.record(name));
}

TEST(StoreExecutorTest, RequestsFirstThenTheOldestSessionsStepsThenUpkeep) {
  struct Case {
    const char* name;
    Held held_by;
    std::vector<std::string> posted;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"a request waits behind no step and no upkeep",
       Held::Step,
       {"s1 a", "u a", "s0 a", "u b", "s1 b", "s0 b", "r a"},
       {"r a", "s0 a", "s0 b", "s1 a", "s1 b", "u a", "u b"}},
      {"after a request, one step goes before the next request",
       Held::Request,
       {"s0 a", "s0 b", "r a", "r b", "r c"},
       {"s0 a", "r a", "s0 b", "r b", "r c"}},
      {"requests and steps take turns one by one",
       Held::Step,
       {"r a", "r b", "r c", "s2 a", "s1 a", "s0 a"},
       {"r a", "s0 a", "r b", "s1 a", "r c", "s2 a"}},
      {"upkeep that held the store lets everything else go first",
       Held::Upkeep,
       {"u b", "s0 a", "r a"},
       {"r a", "s0 a", "u b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldExecutor held(c.held_by);
    std::map<char, std::uint64_t> sessions;
    for (char n : {'0', '1', '2'}) sessions[n] = held.executor().open_session();
    for (const auto& name : c.posted) post_named(held, sessions, name);
    EXPECT_EQ(held.release_and_wait(c.order.size()), c.order);
  }
}

// Work that arrives while other work runs takes its turn by kind: a request posted during a step
// runs before the session's next step, and a sweep batch that queues the next one lets the
// requests and steps that arrived meanwhile go first.
TEST(StoreExecutorTest, WorkPostedWhileOtherWorkRunsTakesItsTurn) {
  HeldExecutor held;
  StoreExecutor& executor = held.executor();
  const auto session = executor.open_session();
  executor.post_step(session, [&] {
    held.record("step 1")();
    post_request(executor, held.record("request 1"));
  });
  executor.post_step(session, held.record("step 2"));
  executor.post_upkeep([&] {
    held.record("batch 1")();
    executor.post_upkeep(held.record("batch 2"));
    executor.post_step(executor.open_session(), held.record("step 3"));
    post_request(executor, held.record("request 2"));
  });
  EXPECT_EQ(held.release_and_wait(7), (std::vector<std::string>{"step 1", "request 1", "step 2", "batch 1",
                                                                 "request 2", "step 3", "batch 2"}));
}

std::vector<std::string> lines_with(const tarnex_core::logging::ScopedLogCapture& logs, std::string_view event) {
  std::vector<std::string> found;
  for (const auto& line : logs.lines()) {
    if (line.find(event) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Beyond its bound a request is refused and never run; the refusal is logged once while the
// queue stays full. Upkeep beyond its bound is dropped: its work never runs, its poster hears of
// it, and the drops are counted in one line a minute. The session cap counts sessions with a
// step waiting, not steps, and no upkeep.
TEST(StoreExecutorTest, BoundsRefuseOrDropNewWorkWithoutQueuingIt) {
  tarnex_core::logging::ScopedLogCapture logs(tarnex_core::logging::LogProfile::Development);
  tarnex_sys::ManualClock clock;
  HeldExecutor held(Held::Request, clock, 2);
  StoreExecutor& executor = held.executor();
  EXPECT_TRUE(executor.try_post_request(held.record("r0"), 2));
  EXPECT_TRUE(executor.try_post_request(held.record("r1"), 2));
  EXPECT_FALSE(executor.try_post_request(held.record("refused 1"), 2));
  EXPECT_FALSE(executor.try_post_request(held.record("refused 2"), 2));

  int dropped = 0;
  const auto count_drop = [&] { ++dropped; };
  executor.post_upkeep(held.record("u0"), count_drop);
  executor.post_upkeep(held.record("u1"), count_drop);
  executor.post_upkeep(held.record("dropped 1"), count_drop);
  executor.post_upkeep(held.record("dropped 2"), count_drop);
  clock.advance(60s);
  executor.post_upkeep(held.record("dropped 3"), count_drop);
  EXPECT_EQ(dropped, 3);

  EXPECT_TRUE(executor.admits_session(1, kNoWaitBound));
  const auto first = executor.open_session();
  executor.post_step(first, held.record("s0 1"));
  executor.post_step(first, held.record("s0 2"));
  EXPECT_TRUE(executor.admits_session(2, kNoWaitBound));
  executor.post_step(executor.open_session(), held.record("s1"));
  EXPECT_FALSE(executor.admits_session(2, kNoWaitBound));
  // A session that has started is never refused a step.
  executor.post_step(first, held.record("s0 3"));

  EXPECT_EQ(held.release_and_wait(8),
            (std::vector<std::string>{"s0 1", "r0", "s0 2", "r1", "s0 3", "s1", "u0", "u1"}));
  EXPECT_TRUE(executor.admits_session(2, kNoWaitBound));
  EXPECT_TRUE(executor.try_post_request(held.record("r2"), 2));
  EXPECT_EQ(held.release_and_wait(9).back(), "r2");

  const auto full = lines_with(logs, "controller_store_queue_full");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_NE(full[0].find("WARN tarnex_controller: controller_store_queue_full queue=requests max_waiting=2"),
            std::string::npos)
      << full[0];
  EXPECT_NE(full[1].find("queue=sessions refused=1 waiting=2"), std::string::npos) << full[1];
  const auto drops = lines_with(logs, "controller_store_upkeep_dropped");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_NE(drops[0].find("WARN tarnex_controller: controller_store_upkeep_dropped dropped=1"), std::string::npos)
      << drops[0];
  EXPECT_NE(drops[1].find("dropped=2"), std::string::npos) << drops[1];
}

// A new session is admitted while the sessions waiting, at the store time a session has taken
// lately, are served within the bound. The clock moves only inside the work, so the pace is
// exactly what the steps took.
TEST(StoreExecutorTest, AdmissionFollowsTheStoresPace) {
  tarnex_sys::ManualClock clock;
  HeldExecutor held(Held::Request, clock);
  StoreExecutor& executor = held.executor();
  // One step of 100 ms: without a session that has ended yet, a session counts as three steps.
  executor.post_step(executor.open_session(), [&] {
    clock.advance(100ms);
    held.record("paced")();
  });
  ASSERT_EQ(held.release_and_wait(1).size(), 1u);
  held.hold(Held::Request);

  EXPECT_TRUE(executor.admits_session(kNoBound, 1000ms));
  for (int i = 0; i < 3; ++i) executor.post_step(executor.open_session(), held.record("s" + std::to_string(i)));
  EXPECT_TRUE(executor.admits_session(kNoBound, 900ms)) << "3 sessions × 300 ms";
  EXPECT_FALSE(executor.admits_session(kNoBound, 899ms));
  EXPECT_FALSE(executor.admits_session(3, 1000ms)) << "the cap holds whatever the pace";
  executor.post_step(executor.open_session(), held.record("s3"));
  EXPECT_FALSE(executor.admits_session(kNoBound, 1000ms));

  // Once the waiting sessions are served, new ones are admitted again.
  EXPECT_EQ(held.release_and_wait(5).size(), 5u);
  EXPECT_TRUE(executor.admits_session(kNoBound, 1000ms));
}

}  // namespace
}  // namespace tarnex_controller::net
