#include "net/store_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// A session admitted with the bounds out of the way, for the tests that order work.
SessionTicket admitted(StoreExecutor& executor) {
  auto ticket = executor.admit_session(kNoBound, kNoWaitBound);
  EXPECT_TRUE(ticket.has_value());
  return std::move(ticket).value();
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
      executor_.post_step(admitted(executor_), holding);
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
void post_named(HeldExecutor& held, std::map<char, SessionTicket>& sessions, const std::string& name) {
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
    std::map<char, SessionTicket> sessions;
    for (char n : {'0', '1', '2'}) sessions.emplace(n, admitted(held.executor()));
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
  const SessionTicket session = admitted(executor);
  executor.post_step(session, [&] {
    held.record("step 1")();
    post_request(executor, held.record("request 1"));
  });
  executor.post_step(session, held.record("step 2"));
  executor.post_upkeep([&] {
    held.record("batch 1")();
    executor.post_upkeep(held.record("batch 2"));
    executor.post_step(admitted(executor), held.record("step 3"));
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
// it, and the drops are counted in one line a minute. The session cap counts sessions, not
// steps, and no upkeep.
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

  std::optional<SessionTicket> first = executor.admit_session(1, kNoWaitBound);
  ASSERT_TRUE(first.has_value());
  executor.post_step(*first, held.record("s0 1"));
  executor.post_step(*first, held.record("s0 2"));
  std::optional<SessionTicket> second = executor.admit_session(2, kNoWaitBound);
  ASSERT_TRUE(second.has_value());
  executor.post_step(*second, held.record("s1"));
  EXPECT_FALSE(executor.admit_session(2, kNoWaitBound).has_value());
  // A session that has started is never refused a step.
  executor.post_step(*first, held.record("s0 3"));

  EXPECT_EQ(held.release_and_wait(8),
            (std::vector<std::string>{"s0 1", "r0", "s0 2", "r1", "s0 3", "s1", "u0", "u1"}));
  first.reset();
  EXPECT_TRUE(executor.admit_session(2, kNoWaitBound).has_value());
  EXPECT_TRUE(executor.try_post_request(held.record("r2"), 2));
  EXPECT_EQ(held.release_and_wait(9).back(), "r2");

  const auto full = lines_with(logs, "controller_store_queue_full");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_NE(full[0].find("WARN tarnex_controller: controller_store_queue_full queue=requests max_waiting=2"),
            std::string::npos)
      << full[0];
  EXPECT_NE(full[1].find("queue=sessions refused=1 admitted=2"), std::string::npos) << full[1];
  const auto drops = lines_with(logs, "controller_store_upkeep_dropped");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_NE(drops[0].find("WARN tarnex_controller: controller_store_upkeep_dropped dropped=1"), std::string::npos)
      << drops[0];
  EXPECT_NE(drops[1].find("dropped=2"), std::string::npos) << drops[1];

  // Sessions stranded (admitted, then dropped because the store came to them too late) are told
  // at once and then once a minute, with the count since.
  executor.session_stranded();
  executor.session_stranded();
  clock.advance(60s);
  executor.session_stranded();
  const auto stranded = lines_with(logs, "controller_agent_sessions_stranded");
  ASSERT_EQ(stranded.size(), 2u);
  EXPECT_NE(stranded[0].find("WARN tarnex_controller: controller_agent_sessions_stranded stranded=1"),
            std::string::npos)
      << stranded[0];
  EXPECT_NE(stranded[1].find("stranded=2"), std::string::npos) << stranded[1];
}

// A session counts from its admission until its ticket goes, whether or not it has asked the
// store for anything yet: sessions admitted but not yet at the store fill the cap, and a ticket
// moved on still counts, once.
TEST(StoreExecutorTest, AdmissionCountsEverySessionFromItsTicketToItsEnd) {
  tarnex_core::logging::ScopedLogCapture logs(tarnex_core::logging::LogProfile::Development);
  StoreExecutor executor;
  std::vector<SessionTicket> open;
  for (int i = 0; i < 3; ++i) {
    auto ticket = executor.admit_session(3, kNoWaitBound);
    ASSERT_TRUE(ticket.has_value());
    open.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(executor.admit_session(3, kNoWaitBound).has_value()) << "three sessions without a step";
  SessionTicket carried = std::move(open.back());
  open.pop_back();
  EXPECT_FALSE(executor.admit_session(3, kNoWaitBound).has_value()) << "the ticket carried on counts once";
  // The ticket it held goes: that session has ended.
  carried = std::move(open.back());
  open.pop_back();
  auto next = executor.admit_session(3, kNoWaitBound);
  EXPECT_TRUE(next.has_value()) << "a session that ended lets the next one in";
  EXPECT_FALSE(executor.admit_session(3, kNoWaitBound).has_value()) << "which fills the cap again";
  EXPECT_EQ(lines_with(logs, "controller_store_queue_full").size(), 1u) << "one line a minute";
}

// A new session is admitted while the store work that the open sessions still owe, at the store
// time a step has taken lately, is done within the bound. A session owes the steps of a session
// from its admission on, less the steps it has run, and at least one. The clock moves only
// inside the work, so the pace is exactly what the steps took.
TEST(StoreExecutorTest, AdmissionFollowsTheStoresPaceAndWhatTheOpenSessionsOwe) {
  tarnex_sys::ManualClock clock;
  HeldExecutor held(Held::Request, clock);
  StoreExecutor& executor = held.executor();
  const auto paced = [&](std::string name) {
    return [&clock, record = held.record(std::move(name))] {
      clock.advance(100ms);
      record();
    };
  };
  // One step of 100 ms, whose session has ended before it ran: it teaches the pace, not the
  // steps of a session, which count as three until a session that ran steps has ended.
  executor.post_step(admitted(executor), paced("pace"));
  ASSERT_EQ(held.release_and_wait(1).size(), 1u);
  held.hold(Held::Request);

  EXPECT_TRUE(executor.admit_session(kNoBound, 0ms).has_value()) << "no session is open";
  std::vector<SessionTicket> open;
  for (int i = 0; i < 3; ++i) open.push_back(admitted(executor));
  EXPECT_FALSE(executor.admit_session(kNoBound, 899ms).has_value()) << "3 sessions × 3 steps × 100 ms";
  EXPECT_TRUE(executor.admit_session(kNoBound, 900ms).has_value());
  EXPECT_FALSE(executor.admit_session(3, 1h).has_value()) << "the cap holds whatever the pace";

  for (std::size_t i = 0; i < open.size(); ++i) executor.post_step(open[i], paced("s" + std::to_string(i)));
  ASSERT_EQ(held.release_and_wait(4).size(), 4u);
  // Held again once the thread has learnt what the last step took.
  held.hold(Held::Request);
  EXPECT_FALSE(executor.admit_session(kNoBound, 599ms).has_value()) << "3 sessions × 2 steps still owed";
  EXPECT_TRUE(executor.admit_session(kNoBound, 600ms).has_value());

  // Past the steps of a session, one still owes its last: a long task's result.
  for (int step = 0; step < 3; ++step) executor.post_step(open[0], paced("s0 more"));
  ASSERT_EQ(held.release_and_wait(7).size(), 7u);
  held.hold(Held::Request);
  EXPECT_FALSE(executor.admit_session(kNoBound, 499ms).has_value()) << "1 + 2 + 2 steps still owed";
  EXPECT_TRUE(executor.admit_session(kNoBound, 500ms).has_value());

  open.clear();
  EXPECT_TRUE(executor.admit_session(kNoBound, 0ms).has_value()) << "the sessions have ended";
}

// Admission counts the slower of the recent pace and the pace over a few seconds of steps: a
// quick stretch (a disk that another program syncs on commits in bursts) admits no more than the
// usual pace serves in time, and a slow one counts at once. One session stays open throughout
// and owes one step, so the estimate is the pace itself.
TEST(StoreExecutorTest, AQuickStretchAdmitsNoMoreThanTheUsualPaceServes) {
  tarnex_sys::ManualClock clock;
  HeldExecutor held(Held::Request, clock);
  StoreExecutor& executor = held.executor();
  const SessionTicket pacer = admitted(executor);
  std::size_t posted = 0;
  const auto run_steps = [&](int count, std::chrono::milliseconds each) {
    for (int i = 0; i < count; ++i) {
      executor.post_step(pacer, [&clock, each, record = held.record("step")] {
        clock.advance(each);
        record();
      });
    }
    posted += static_cast<std::size_t>(count);
    ASSERT_EQ(held.release_and_wait(posted).size(), posted);
    held.hold(Held::Request);
  };
  run_steps(600, 100ms);
  EXPECT_FALSE(executor.admit_session(kNoBound, 99ms).has_value());
  EXPECT_TRUE(executor.admit_session(kNoBound, 100ms).has_value());
  run_steps(16, 10ms);
  EXPECT_FALSE(executor.admit_session(kNoBound, 96ms).has_value()) << "the usual pace still counts";
  run_steps(16, 1000ms);
  EXPECT_FALSE(executor.admit_session(kNoBound, 600ms).has_value()) << "a slow stretch counts at once";
}

// The steps of a session are learnt from the sessions that end, slowly (a few long sessions must
// not swing it): after a thousand sessions of the same length the admission expects that length.
TEST(StoreExecutorTest, TheStepsOfASessionAreLearntFromTheSessionsThatEnded) {
  struct Case {
    const char* name;
    int steps;
    // Ten sessions that have not started yet, at 100 ms a step, owe about ten times `steps`
    // tenths of a second: admitted within the first bound, refused within the second.
    std::chrono::milliseconds admitted_within;
    std::chrono::milliseconds refused_within;
  };
  const Case cases[] = {
      {"sessions of one step", 1, 1010ms, 990ms},
      {"sessions of six steps", 6, 6010ms, 5990ms},
  };
  constexpr int kSessions = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnex_sys::ManualClock clock;
    std::mutex mutex;
    std::condition_variable changed;
    int ran = 0;
    StoreExecutor executor(clock);  // its thread stops before the state above goes
    const auto step = [&] {
      clock.advance(100ms);
      std::lock_guard lock(mutex);
      ++ran;
      changed.notify_all();
    };
    std::vector<SessionTicket> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(admitted(executor));
      for (int s = 0; s < c.steps; ++s) executor.post_step(sessions.back(), step);
    }
    const auto ran_all = [&](int count) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 60s, [&] { return ran == count; });
    };
    ASSERT_TRUE(ran_all(kSessions * c.steps));
    // A request posted after the last step runs once the thread has learnt what that step took.
    EXPECT_TRUE(executor.try_post_request(
        [&] {
          std::lock_guard lock(mutex);
          ++ran;
          changed.notify_all();
        },
        kNoBound));
    ASSERT_TRUE(ran_all(kSessions * c.steps + 1));
    sessions.clear();

    for (int i = 0; i < 10; ++i) sessions.push_back(admitted(executor));
    EXPECT_FALSE(executor.admit_session(kNoBound, c.refused_within).has_value());
    EXPECT_TRUE(executor.admit_session(kNoBound, c.admitted_within).has_value());
  }
}

}  // namespace
}  // namespace tarnex_controller::net
