#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "tarnex/sys/clock.h"

namespace tarnex_controller::net {

// The one thread that does store work for the network tasks. A commit can take tens of
// milliseconds; the threads that accept, handshake, read and write hand their store work here
// and go on serving other connections until it is done.
//
// Three kinds of work, in this order of precedence:
// - API requests go first: a waiting request waits behind at most the one session step that
//   runs when it arrives, or that runs between two requests. While both wait, requests and
//   steps take turns one by one, so that a flood of requests slows sessions down by half at most
//   instead of stalling them (one operator listing a second used to stall every session).
// - Session steps go oldest session first. Taken in arrival order, the steps of thousands of
//   waiting sessions interleave: each session's next step queues behind one step of every other
//   session, so almost none finishes until nearly all have (10,000 agents finished about one
//   session a second for minutes while the store thread was busy all along). Oldest first,
//   sessions finish at the pace the store allows from the start; a session has at most one step
//   waiting, so a newer one waits only while older ones have work ready.
// - Upkeep (the overdue-target sweep, security events of peers that have proven nothing) runs
//   only when nothing else waits, one item at a time: a sweep batch that queues the next one
//   lets every request and step that arrived meanwhile go first. Its queue is bounded: beyond
//   it upkeep is dropped, counted, and reported in one line a minute.
//
// The time that session steps take is measured, so that a new agent session is admitted only
// while the sessions already waiting can be served before their agents give up.
class StoreExecutor {
 public:
  // Upkeep waiting beyond this is dropped. The sweep has one batch waiting at most; the rest are
  // security events of strangers, which their own budgets bound long before this.
  static constexpr std::size_t kUpkeepWaitingMax = 4096;

  explicit StoreExecutor(const tarnex_sys::Clock& clock = tarnex_sys::system_clock(),
                         std::size_t upkeep_waiting_max = kUpkeepWaitingMax);
  ~StoreExecutor();
  StoreExecutor(const StoreExecutor&) = delete;
  StoreExecutor& operator=(const StoreExecutor&) = delete;

  // A number for a new session's steps; a smaller number is an older session.
  std::uint64_t open_session();
  // The session numbered `session` will post no more steps; what its steps cost the store is
  // learnt for the admission of later sessions.
  void close_session(std::uint64_t session);

  // A request, unless `max_waiting` requests are waiting already: then nothing is queued and
  // the answer is false. Reaching the bound is logged once, not for every refusal.
  bool try_post_request(std::function<void()> work, std::size_t max_waiting);
  // A step of the session numbered `session` by open_session(). Never refused: a session
  // that has started always gets to finish.
  void post_step(std::uint64_t session, std::function<void()> work);
  // The controller's own upkeep, run when no request or step waits; it never turns an agent
  // away. When the upkeep queue is full, `work` is destroyed without running and `dropped` (when
  // given) is called instead, on the calling thread: a poster whose caller waits for the work
  // continues there, and one that holds a pass open through the work lets it end.
  void post_upkeep(std::function<void()> work, std::function<void()> dropped = {});

  // Whether a new session may start: fewer than `max_waiting` sessions have a step waiting, and
  // those sessions, at the recent store time of a session, are served within `max_wait`.
  // Refusals are reported in one line a minute.
  bool admits_session(std::size_t max_waiting, std::chrono::milliseconds max_wait);

  // Finishes the work that is running, drops what is still queued and joins the thread.
  void stop();

 private:
  enum class Kind { Request, Step, Upkeep };

  struct Upkeep {
    std::function<void()> work;
    std::function<void()> dropped;
  };

  // Counts events of one kind and says when a line reporting them is due: at the first, and then
  // at most once a minute with the count since the last line.
  class MinuteReport {
   public:
    void count() { ++count_; }
    // The count to report now, or 0.
    std::uint64_t due(std::chrono::steady_clock::time_point now);

   private:
    static constexpr std::chrono::minutes kEvery{1};
    std::uint64_t count_ = 0;
    std::optional<std::chrono::steady_clock::time_point> reported_;
  };

  // What each line reports, gathered under the lock and logged after it.
  struct DueReports {
    std::uint64_t upkeep_dropped = 0;
    std::uint64_t sessions_refused = 0;
    std::size_t sessions_waiting = 0;
    std::chrono::milliseconds estimated_wait{0};
    void log() const;
  };

  void loop();
  static void run(std::function<void()>& work);
  // Under mutex_: the next work's kind, or none.
  std::optional<Kind> next_kind() const;
  // Under mutex_: the store time that the waiting sessions will take, at the recent pace.
  std::chrono::milliseconds estimated_session_wait() const;
  // Under mutex_.
  void learn_step(std::uint64_t session, std::chrono::steady_clock::duration took);
  DueReports due_reports(std::chrono::steady_clock::time_point now);

  const tarnex_sys::Clock& clock_;
  const std::size_t upkeep_waiting_max_;
  // Guards every member below the condition variable. The store thread takes it only to pick its
  // next work and to learn what that work took, and runs the work without it, so it is never
  // held together with the store lock or any other lock: a leaf.
  std::mutex mutex_;
  // Signalled, under mutex_, when work is queued or the stop begins.
  std::condition_variable wake_;
  std::deque<std::function<void()>> requests_;
  // Steps waiting, by session number; steps of one session keep their order.
  std::map<std::uint64_t, std::deque<std::function<void()>>> sessions_;
  std::deque<Upkeep> upkeep_;
  // The kind of the work that ran last, so that requests and steps take turns.
  Kind last_ = Kind::Request;
  // Steps run so far by each open session.
  std::unordered_map<std::uint64_t, std::uint64_t> steps_run_;
  // The recent store time of a session step (nanoseconds), and the steps a session takes: the
  // first follows the disk's pace within a few steps, the second the fleet's mix of sessions.
  double step_nanos_ = 0;
  double steps_per_session_ = 3;
  bool paced_ = false;
  std::uint64_t next_session_ = 0;
  bool requests_full_ = false;
  MinuteReport upkeep_dropped_;
  MinuteReport sessions_refused_;
  bool stopping_ = false;
  // Set once in the constructor and joined by stop(); not guarded.
  std::thread thread_;
};

}  // namespace tarnex_controller::net
