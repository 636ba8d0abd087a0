#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tarnex_controller::net {

// The one thread that does store work for the network tasks. A commit can take tens of
// milliseconds; the threads that accept, handshake, read and write hand their store work here
// and go on serving other connections until it is done. API requests go before session steps,
// so that a queue of agent sessions never holds up an operator's request for long.
//
// Session steps go oldest session first. Taken in arrival order, the steps of thousands of
// waiting sessions interleave: each session's next step queues behind one step of every other
// session, so almost none finishes until nearly all have (10,000 agents finished about one
// session a second for minutes while the store thread was busy all along). Oldest first,
// sessions finish at the pace the store allows from the start; a session has at most one step
// waiting, so a newer one waits only while older ones have work ready.
class StoreExecutor {
 public:
  enum class Priority { Request, Session };

  StoreExecutor();
  ~StoreExecutor();
  StoreExecutor(const StoreExecutor&) = delete;
  StoreExecutor& operator=(const StoreExecutor&) = delete;

  // A number for a new session's steps; a smaller number is an older session.
  std::uint64_t open_session();

  // A request, or (Session) a step that counts as the newest session's.
  void post(Priority priority, std::function<void()> work);
  // A step of the session numbered `session` by open_session().
  void post_step(std::uint64_t session, std::function<void()> work);

  // Finishes the work that is running, drops what is still queued and joins the thread.
  void stop();

 private:
  void loop();
  static void run(std::function<void()>& work);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> requests_;
  // Steps waiting, by session number; steps of one session keep their order.
  std::map<std::uint64_t, std::deque<std::function<void()>>> sessions_;
  std::uint64_t next_session_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnex_controller::net
