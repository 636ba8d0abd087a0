#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tarnex_controller::net {

// The one thread that does store work for the network tasks. A commit can take tens of
// milliseconds; the threads that accept, handshake, read and write hand their store work here
// and go on serving other connections until it is done.
//
// API requests and session steps take turns in batches of at most `batch` items each: a turn
// runs work of its kind while there is some, up to the batch, and then the other kind has its
// turn if it has anything waiting. So a flood of requests holds a session step back by at most one
// batch of requests, and a backlog of sessions holds a request back by at most one batch of
// steps. (Requests used to go first always: one operator listing a second stalled every
// session behind it.)
//
// Session steps go oldest session first. Taken in arrival order, the steps of thousands of
// waiting sessions interleave: each session's next step queues behind one step of every other
// session, so almost none finishes until nearly all have (10,000 agents finished about one
// session a second for minutes while the store thread was busy all along). Oldest first,
// sessions finish at the pace the store allows from the start; a session has at most one step
// waiting, so a newer one waits only while older ones have work ready.
class StoreExecutor {
 public:
  // The two kinds of work that take turns: API requests, and session steps with upkeep.
  enum class Priority { Request, Session };

  // At 16, a request waits behind at most 16 session steps (each about one commit, a few
  // milliseconds on a local disk), and a turn is long enough that switching costs nothing.
  static constexpr std::size_t kDefaultBatch = 16;

  explicit StoreExecutor(std::size_t batch = kDefaultBatch);
  ~StoreExecutor();
  StoreExecutor(const StoreExecutor&) = delete;
  StoreExecutor& operator=(const StoreExecutor&) = delete;

  // A number for a new session's steps; a smaller number is an older session.
  std::uint64_t open_session();

  // A request, unless `max_waiting` requests are waiting already: then nothing is queued and
  // the answer is false. Reaching the bound is logged once, not for every refusal.
  bool try_post_request(std::function<void()> work, std::size_t max_waiting);
  // A step of the session numbered `session` by open_session(). Never refused: a session
  // that has started always gets to finish.
  void post_step(std::uint64_t session, std::function<void()> work);
  // The controller's own upkeep (the overdue-target sweep), queued as the newest session's
  // step but not counted by admits_session(): a sweep waiting for the store never turns an
  // agent away.
  void post_upkeep(std::function<void()> work);

  // Whether a new session may start: fewer than `max_waiting` sessions have a step waiting.
  // A refusal is logged once each time the bound is reached.
  bool admits_session(std::size_t max_waiting);

  // Finishes the work that is running, drops what is still queued and joins the thread.
  void stop();

 private:
  void loop();
  static void run(std::function<void()>& work);

  const std::size_t batch_;
  // Guards the seven members below the condition variable: requests_, sessions_, upkeep_,
  // next_session_, requests_full_, sessions_full_ and stopping_. The store thread takes it only
  // to pick its next work and runs that work without it, so it is never held together with the
  // store lock or any other lock: a leaf.
  std::mutex mutex_;
  // Signalled, under mutex_, when work is queued or the stop begins.
  std::condition_variable wake_;
  std::deque<std::function<void()>> requests_;
  // Steps waiting, by session number; steps of one session keep their order.
  std::map<std::uint64_t, std::deque<std::function<void()>>> sessions_;
  // The numbers in sessions_ that are upkeep, not sessions.
  std::set<std::uint64_t> upkeep_;
  std::uint64_t next_session_ = 0;
  bool requests_full_ = false;
  bool sessions_full_ = false;
  bool stopping_ = false;
  // Set once in the constructor and joined by stop(); not guarded.
  std::thread thread_;
};

}  // namespace tarnex_controller::net
