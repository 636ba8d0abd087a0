#pragma once

#include <array>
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
#include <utility>

#include "tarnex/sys/clock.h"

namespace tarnex_controller::net {

class StoreExecutor;

// One session admitted by StoreExecutor::admit_session. The admission counts the session from
// that moment until this ticket is destroyed, so whatever carries the session holds it (the
// upgrade, then the session's store runner): a failed upgrade, a refused hello, the session's end
// and an exception all end the count, and none can be forgotten. The executor must outlive it.
class SessionTicket {
 public:
  SessionTicket(SessionTicket&& other) noexcept
      : executor_(std::exchange(other.executor_, nullptr)), number_(other.number_) {}
  SessionTicket& operator=(SessionTicket&& other) noexcept;
  SessionTicket(const SessionTicket&) = delete;
  SessionTicket& operator=(const SessionTicket&) = delete;
  ~SessionTicket() { release(); }

  // A smaller number is an older session.
  std::uint64_t number() const { return number_; }

 private:
  friend class StoreExecutor;
  SessionTicket(StoreExecutor& executor, std::uint64_t number) : executor_(&executor), number_(number) {}
  void release() noexcept;

  // None once moved from.
  StoreExecutor* executor_ = nullptr;
  std::uint64_t number_ = 0;
};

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
// while the sessions already admitted can be served before their agents give up. A session is
// admitted once its agent's key has proven itself, and counts from then to its end: an upgrade
// or a hello proves nothing, and one that held a share of the store's time would keep a genuine
// agent out. The upgrade itself only asks whether there is room (session_room), so that a burst
// of agents beyond the store's reach is still turned away before its handshakes.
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

  // A request, unless `max_waiting` requests are waiting already: then nothing is queued and
  // the answer is false. Reaching the bound is logged once, not for every refusal.
  bool try_post_request(std::function<void()> work, std::size_t max_waiting);
  // A step of an admitted session. Never refused: a session that has started always gets to
  // finish.
  void post_step(const SessionTicket& session, std::function<void()> work);
  // The controller's own upkeep, run when no request or step waits; it never turns an agent
  // away. When the upkeep queue is full, `work` is destroyed without running and `dropped` (when
  // given) is called instead, on the calling thread: a poster whose caller waits for the work
  // continues there, and one that holds a pass open through the work lets it end.
  void post_upkeep(std::function<void()> work, std::function<void()> dropped = {});

  // A new session, when it may start: fewer than `max_open` sessions are open (admitted, and
  // their tickets not yet gone), and the store work that those still have to do, at the store's
  // recent pace, is done within `max_wait`. None when it may not; refusals are reported in one
  // line a minute.
  std::optional<SessionTicket> admit_session(std::size_t max_open, std::chrono::milliseconds max_wait);
  // Whether admit_session would admit one now; counts nothing. Refusals are reported as there.
  bool session_room(std::size_t max_open, std::chrono::milliseconds max_wait);
  // An admitted session was dropped without being completed: its agent had gone by the time the
  // store came to its step. Reported in one line a minute.
  void session_stranded();

  // Finishes the work that is running, drops what is still queued and joins the thread.
  void stop();

 private:
  friend class SessionTicket;

  enum class Kind { Request, Step, Upkeep };

  // Open sessions are counted by the steps they have run, up to this many (the last count holds
  // those that have run more): what a session still has to do follows from it.
  static constexpr std::size_t kStepsCounted = 32;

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
    std::uint64_t sessions_stranded = 0;
    std::size_t sessions_open = 0;
    std::chrono::milliseconds estimated_wait{0};
    void log() const;
  };

  void loop();
  static void run(std::function<void()>& work);
  // Under mutex_: the next work's kind, or none.
  std::optional<Kind> next_kind() const;
  // Under mutex_: the store time that the open sessions still need, at the recent pace.
  std::chrono::milliseconds estimated_session_wait() const;
  // Under mutex_: whether one more session may be admitted; a refusal is counted.
  bool room_for_session(std::size_t max_open, std::chrono::milliseconds max_wait);
  // Under mutex_.
  void learn_step(std::uint64_t session, std::chrono::steady_clock::duration took);
  // The session's ticket has gone: it will post no more steps. What its steps cost the store is
  // learnt for the admission of later sessions.
  void close_session(std::uint64_t session);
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
  // Steps run so far by each open session, and the open sessions counted by those steps.
  std::unordered_map<std::uint64_t, std::uint64_t> steps_run_;
  std::array<std::size_t, kStepsCounted> open_by_steps_{};
  // The recent store time of a session step (nanoseconds), and the steps a session takes: the
  // first follows the disk's pace within a few steps, the second the fleet's mix of sessions.
  // Admission counts the slower of the recent pace and the pace over a few seconds, so that a
  // slower stretch is seen at once and a quicker one does not admit more than the disk's usual
  // pace serves in time.
  double step_nanos_ = 0;
  double steady_step_nanos_ = 0;
  double steps_per_session_ = 3;
  bool paced_ = false;
  // Numbers start at 1: an agent session without a number has none.
  std::uint64_t next_session_ = 1;
  bool requests_full_ = false;
  MinuteReport upkeep_dropped_;
  MinuteReport sessions_refused_;
  MinuteReport sessions_stranded_;
  bool stopping_ = false;
  // Set once in the constructor and joined by stop(); not guarded.
  std::thread thread_;
};

}  // namespace tarnex_controller::net
