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

// The weight of the newest sample in the two paces: a step's time follows a slower stretch of
// the disk within a few dozen steps; the steps of a session follow the fleet's mix of sessions,
// which a few long task sessions must not swing.
constexpr double kStepWeight = 1.0 / 16;
// The step's time over a few seconds of steps: a disk that another program syncs on commits in
// bursts, and a quick stretch must not admit sessions that its usual pace cannot serve in time.
constexpr double kSteadyStepWeight = 1.0 / 512;
constexpr double kSessionWeight = 1.0 / 128;

}  // namespace

std::uint64_t StoreExecutor::MinuteReport::due(std::chrono::steady_clock::time_point now) {
  if (count_ == 0 || (reported_ && now - *reported_ < kEvery)) return 0;
  reported_ = now;
  return std::exchange(count_, 0);
}

void StoreExecutor::DueReports::log() const {
  if (upkeep_dropped != 0) {
    tarnex_core::logging::warn(kTarget, "controller_store_upkeep_dropped",
                               {{"dropped", std::to_string(upkeep_dropped)}});
  }
  if (sessions_refused != 0) {
    tarnex_core::logging::warn(kTarget, "controller_store_queue_full",
                               {{"queue", "sessions"},
                                {"refused", std::to_string(sessions_refused)},
                                {"admitted", std::to_string(sessions_open)},
                                {"estimated_wait_ms", std::to_string(estimated_wait.count())}});
  }
  if (sessions_stranded != 0) {
    tarnex_core::logging::warn(kTarget, "controller_agent_sessions_stranded",
                               {{"stranded", std::to_string(sessions_stranded)},
                                {"admitted", std::to_string(sessions_open)},
                                {"estimated_wait_ms", std::to_string(estimated_wait.count())}});
  }
}

// Named so that a look at the process's threads (top -H, /proc) shows the store's share apart.
StoreExecutor::StoreExecutor(const tarnex_sys::Clock& clock, std::size_t upkeep_waiting_max)
    : clock_(clock), upkeep_waiting_max_(upkeep_waiting_max), thread_([this] {
        ::pthread_setname_np(::pthread_self(), "corvath-store");
        loop();
      }) {}

StoreExecutor::~StoreExecutor() { stop(); }

SessionTicket& SessionTicket::operator=(SessionTicket&& other) noexcept {
  if (this != &other) {
    release();
    executor_ = std::exchange(other.executor_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

void SessionTicket::release() noexcept {
  if (StoreExecutor* executor = std::exchange(executor_, nullptr)) executor->close_session(number_);
}

void StoreExecutor::close_session(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  const auto found = steps_run_.find(session);
  if (found == steps_run_.end()) return;
  --open_by_steps_[std::min<std::uint64_t>(found->second, kStepsCounted - 1)];
  // A session that did no store work (a refused hello) costs the sessions after it nothing.
  if (found->second != 0) {
    steps_per_session_ += (static_cast<double>(found->second) - steps_per_session_) * kSessionWeight;
  }
  steps_run_.erase(found);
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
    tarnex_core::logging::warn(kTarget, "controller_store_queue_full",
                               {{"queue", "requests"}, {"max_waiting", std::to_string(max_waiting)}});
  }
  return queued;
}

void StoreExecutor::post_step(const SessionTicket& session, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    sessions_[session.number()].push_back(std::move(work));
  }
  wake_.notify_one();
}

void StoreExecutor::post_upkeep(std::function<void()> work, std::function<void()> dropped) {
  DueReports reports;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (upkeep_.size() < upkeep_waiting_max_) {
      upkeep_.push_back(Upkeep{std::move(work), std::move(dropped)});
      wake_.notify_one();
      return;
    }
    upkeep_dropped_.count();
    reports = due_reports(clock_.steady_now());
  }
  reports.log();
  // Destroyed before `dropped` runs: whatever the work held is let go first.
  work = nullptr;
  if (dropped) dropped();
}

// Each open session still owes the steps a session takes less those it has run, and at least
// one: a session whose agent runs a long task has its result still to store. A session just
// admitted owes them all, although it has not asked the store for anything yet.
std::chrono::milliseconds StoreExecutor::estimated_session_wait() const {
  double steps = 0;
  for (std::size_t run = 0; run < kStepsCounted; ++run) {
    if (open_by_steps_[run] == 0) continue;
    const double owed = std::max(steps_per_session_ - static_cast<double>(run), 1.0);
    steps += static_cast<double>(open_by_steps_[run]) * owed;
  }
  const double pace = std::max(step_nanos_, steady_step_nanos_);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(steps * pace / 1e6));
}

bool StoreExecutor::room_for_session(std::size_t max_open, std::chrono::milliseconds max_wait) {
  if (steps_run_.size() < max_open && estimated_session_wait() <= max_wait) return true;
  sessions_refused_.count();
  return false;
}

std::optional<SessionTicket> StoreExecutor::admit_session(std::size_t max_open, std::chrono::milliseconds max_wait) {
  DueReports reports;
  {
    std::lock_guard lock(mutex_);
    if (room_for_session(max_open, max_wait)) {
      const std::uint64_t number = next_session_++;
      steps_run_.emplace(number, 0);
      ++open_by_steps_[0];
      return SessionTicket(*this, number);
    }
    reports = due_reports(clock_.steady_now());
  }
  reports.log();
  return std::nullopt;
}

bool StoreExecutor::session_room(std::size_t max_open, std::chrono::milliseconds max_wait) {
  DueReports reports;
  {
    std::lock_guard lock(mutex_);
    if (room_for_session(max_open, max_wait)) return true;
    reports = due_reports(clock_.steady_now());
  }
  reports.log();
  return false;
}

void StoreExecutor::session_stranded() {
  DueReports reports;
  {
    std::lock_guard lock(mutex_);
    sessions_stranded_.count();
    reports = due_reports(clock_.steady_now());
  }
  reports.log();
}

StoreExecutor::DueReports StoreExecutor::due_reports(std::chrono::steady_clock::time_point now) {
  DueReports reports;
  reports.upkeep_dropped = upkeep_dropped_.due(now);
  reports.sessions_refused = sessions_refused_.due(now);
  reports.sessions_stranded = sessions_stranded_.due(now);
  reports.sessions_open = steps_run_.size();
  reports.estimated_wait = estimated_session_wait();
  return reports;
}

void StoreExecutor::learn_step(std::uint64_t session, std::chrono::steady_clock::duration took) {
  const auto nanos = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  step_nanos_ = paced_ ? step_nanos_ + (nanos - step_nanos_) * kStepWeight : nanos;
  steady_step_nanos_ = paced_ ? steady_step_nanos_ + (nanos - steady_step_nanos_) * kSteadyStepWeight : nanos;
  paced_ = true;
  const auto found = steps_run_.find(session);
  if (found == steps_run_.end()) return;
  --open_by_steps_[std::min<std::uint64_t>(found->second, kStepsCounted - 1)];
  ++found->second;
  ++open_by_steps_[std::min<std::uint64_t>(found->second, kStepsCounted - 1)];
}

void StoreExecutor::stop() {
  std::deque<std::function<void()>> dropped_requests;
  std::map<std::uint64_t, std::deque<std::function<void()>>> dropped_sessions;
  std::deque<Upkeep> dropped_upkeep;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped_requests.swap(requests_);
    dropped_sessions.swap(sessions_);
    dropped_upkeep.swap(upkeep_);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::optional<StoreExecutor::Kind> StoreExecutor::next_kind() const {
  const bool requests = !requests_.empty();
  const bool steps = !sessions_.empty();
  if (requests && (!steps || last_ != Kind::Request)) return Kind::Request;
  if (steps) return Kind::Step;
  if (!upkeep_.empty()) return Kind::Upkeep;
  return std::nullopt;
}

void StoreExecutor::loop() {
  // Work is taken one item at a time, so that what is counted as waiting is exactly what has not
  // started, and the next kind and the oldest session are chosen afresh for every item.
  for (;;) {
    std::function<void()> work;
    Kind kind = Kind::Request;
    std::uint64_t session = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || next_kind(); });
      if (stopping_) return;
      kind = *next_kind();
      last_ = kind;
      if (kind == Kind::Request) {
        work = std::move(requests_.front());
        requests_.pop_front();
      } else if (kind == Kind::Step) {
        auto oldest = sessions_.begin();
        session = oldest->first;
        work = std::move(oldest->second.front());
        oldest->second.pop_front();
        if (oldest->second.empty()) sessions_.erase(oldest);
      } else {
        work = std::move(upkeep_.front().work);
        upkeep_.pop_front();
      }
    }
    const auto started = clock_.steady_now();
    run(work);
    work = nullptr;
    const auto now = clock_.steady_now();
    DueReports reports;
    {
      std::lock_guard lock(mutex_);
      if (kind == Kind::Step) learn_step(session, now - started);
      reports = due_reports(now);
    }
    reports.log();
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
