#include "net/store_executor.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tarnex/core/logging.h"

namespace tarnex_controller::net {
namespace {

constexpr std::string_view kTarget = "tarnex_controller";

void log_queue_full(std::string_view queue, std::size_t max_waiting) {
  tarnex_core::logging::warn(kTarget, "controller_store_queue_full",
                             {{"queue", std::string(queue)}, {"max_waiting", std::to_string(max_waiting)}});
}

}  // namespace

// Named so that a look at the process's threads (top -H, /proc) shows the store's share apart.
StoreExecutor::StoreExecutor(std::size_t batch)
    : batch_(std::max<std::size_t>(1, batch)), thread_([this] {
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

bool StoreExecutor::try_post_request(std::function<void()> work, std::size_t max_waiting) {
  bool queued = false;
  bool first_refusal = false;
  {
    std::lock_guard lock(mutex_);
    // Work posted during a stop is dropped as post() drops it: nothing waits for it any more.
    if (stopping_) return true;
    queued = requests_.size() < max_waiting;
    if (queued) {
      requests_full_ = false;
      requests_.push_back(std::move(work));
    } else {
      first_refusal = !std::exchange(requests_full_, true);
    }
  }
  if (queued) {
    wake_.notify_one();
  } else if (first_refusal) {
    log_queue_full("requests", max_waiting);
  }
  return queued;
}

void StoreExecutor::post_step(std::uint64_t session, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    sessions_[session].push_back(std::move(work));
  }
  wake_.notify_one();
}

bool StoreExecutor::admits_session(std::size_t max_waiting) {
  bool first_refusal = false;
  {
    std::lock_guard lock(mutex_);
    if (sessions_.size() < max_waiting) {
      sessions_full_ = false;
      return true;
    }
    first_refusal = !std::exchange(sessions_full_, true);
  }
  if (first_refusal) log_queue_full("sessions", max_waiting);
  return false;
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
  // Requests take the first turn; after that the kinds alternate while both have work waiting.
  Priority last = Priority::Session;
  std::vector<std::function<void()>> batch;
  batch.reserve(batch_);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !requests_.empty() || !sessions_.empty(); });
      if (stopping_) return;
      if (!requests_.empty() && (sessions_.empty() || last == Priority::Session)) {
        last = Priority::Request;
        while (batch.size() < batch_ && !requests_.empty()) {
          batch.push_back(std::move(requests_.front()));
          requests_.pop_front();
        }
      } else {
        last = Priority::Session;
        while (batch.size() < batch_ && !sessions_.empty()) {
          auto oldest = sessions_.begin();
          batch.push_back(std::move(oldest->second.front()));
          oldest->second.pop_front();
          if (oldest->second.empty()) sessions_.erase(oldest);
        }
      }
    }
    for (auto& work : batch) run(work);
    batch.clear();
  }
}

void StoreExecutor::run(std::function<void()>& work) {
  // A stray exception must not end the thread that every connection depends on; the store
  // lock it held has marked itself poisoned on the way out.
  try {
    work();
  } catch (const std::exception& e) {
    tarnex_core::logging::error(kTarget, "controller_store_work_failed", {{"error", e.what()}});
  } catch (...) {
    tarnex_core::logging::error(kTarget, "controller_store_work_failed", {{"error", "unknown exception"}});
  }
}

}  // namespace tarnex_controller::net
