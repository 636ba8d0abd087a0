#include "net/store_executor.h"

#include <pthread.h>

#include <exception>
#include <limits>

#include "tarnex/core/logging.h"

namespace tarnex_controller::net {

// Named so that a look at the process's threads (top -H, /proc) shows the store's share apart.
StoreExecutor::StoreExecutor()
    : thread_([this] {
        ::pthread_setname_np(::pthread_self(), "corvath-store");
        loop();
      }) {}

StoreExecutor::~StoreExecutor() { stop(); }

std::uint64_t StoreExecutor::open_session() {
  std::lock_guard lock(mutex_);
  return next_session_++;
}

void StoreExecutor::post(Priority priority, std::function<void()> work) {
  if (priority == Priority::Session) return post_step(std::numeric_limits<std::uint64_t>::max(), std::move(work));
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    requests_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void StoreExecutor::post_step(std::uint64_t session, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    sessions_[session].push_back(std::move(work));
  }
  wake_.notify_one();
}

void StoreExecutor::stop() {
  std::deque<std::function<void()>> dropped_requests;
  std::map<std::uint64_t, std::deque<std::function<void()>>> dropped_sessions;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped_requests.swap(requests_);
    dropped_sessions.swap(sessions_);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StoreExecutor::loop() {
  for (;;) {
    // Every request that is waiting, or else the oldest session's step: a request never waits
    // behind more than one session step.
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !requests_.empty() || !sessions_.empty(); });
      if (stopping_) return;
      if (!requests_.empty()) {
        batch.swap(requests_);
      } else {
        auto oldest = sessions_.begin();
        batch.push_back(std::move(oldest->second.front()));
        oldest->second.pop_front();
        if (oldest->second.empty()) sessions_.erase(oldest);
      }
    }
    for (auto& work : batch) run(work);
  }
}

void StoreExecutor::run(std::function<void()>& work) {
  // A stray exception must not end the thread that every connection depends on; the store
  // lock it held has marked itself poisoned on the way out.
  try {
    work();
  } catch (const std::exception& e) {
    tarnex_core::logging::error("tarnex_controller", "controller_store_work_failed", {{"error", e.what()}});
  } catch (...) {
    tarnex_core::logging::error("tarnex_controller", "controller_store_work_failed", {{"error", "unknown exception"}});
  }
}

}  // namespace tarnex_controller::net
