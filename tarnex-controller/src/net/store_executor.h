#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnex_controller::net {

// The one thread that does store work for the network tasks. A commit can take tens of
// milliseconds; the threads that accept, handshake, read and write hand their store work here
// and go on serving other connections until it is done. API requests go before session steps,
// so that a queue of agent sessions never holds up an operator's request for long.
class StoreExecutor {
 public:
  enum class Priority { Request, Session };

  StoreExecutor();
  ~StoreExecutor();
  StoreExecutor(const StoreExecutor&) = delete;
  StoreExecutor& operator=(const StoreExecutor&) = delete;

  void post(Priority priority, std::function<void()> work);

  // Finishes the work that is running, drops what is still queued and joins the thread.
  void stop();

 private:
  void loop();
  static void run(std::function<void()>& work);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> requests_;
  std::deque<std::function<void()>> sessions_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnex_controller::net
