#include "net/store_executor.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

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

bool StoreExecutor::try_post_request(std::function<void()> work, std::size_t max_waiting) {
  bool queued = false;
  bool first_refusal = false;
  {
    std::lock_guard lock(mutex_);
    // Work posted during a stop is dropped, as post_step drops it: nothing waits for it any more.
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

void StoreExecutor::post_upkeep(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    const std::uint64_t number = next_session_++;
    sessions_[number].push_back(std::move(work));
    upkeep_.insert(number);
  }
  wake_.notify_one();
}

bool StoreExecutor::admits_session(std::size_t max_waiting) {
  bool first_refusal = false;
  {
    std::lock_guard lock(mutex_);
    if (sessions_.size() - upkeep_.size() < max_waiting) {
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
    upkeep_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StoreExecutor::loop() {
  // Work is taken one item at a time, so that what is counted as waiting is exactly what has not
  // started, and the oldest session is chosen afresh for every step. A turn goes on while its
  // kind has work and its batch is not spent; past the batch it goes on only while the other
  // kind has nothing waiting.
  Priority turn = Priority::Request;
  std::size_t served = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !requests_.empty() || !sessions_.empty(); });
      if (stopping_) return;
      const bool requests_waiting = !requests_.empty();
      const bool steps_waiting = !sessions_.empty();
      const bool spent = served >= batch_;
      const Priority next = turn == Priority::Request
                                ? (requests_waiting && (!spent || !steps_waiting) ? Priority::Request : Priority::Session)
                                : (steps_waiting && (!spent || !requests_waiting) ? Priority::Session : Priority::Request);
      if (next != turn) {
        turn = next;
        served = 0;
      }
      ++served;
      if (next == Priority::Request) {
        work = std::move(requests_.front());
        requests_.pop_front();
      } else {
        auto oldest = sessions_.begin();
        work = std::move(oldest->second.front());
        oldest->second.pop_front();
        if (oldest->second.empty()) {
          upkeep_.erase(oldest->first);
          sessions_.erase(oldest);
        }
      }
    }
    run(work);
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
