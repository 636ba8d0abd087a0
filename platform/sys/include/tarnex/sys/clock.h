#pragma once

#include <chrono>
#include <mutex>

// Time as code sees it, behind interfaces that tests replace: a wall clock and a monotonic clock
// for deadlines, and a sleeper for waits between polls.
namespace tarnex_sys {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process's real clocks and sleeper; both live as long as the program.
const Clock& system_clock();
Sleeper& real_sleeper();

// A clock for tests whose time moves only when advanced. Sleeping on it advances it by the
// duration at once and counts the sleep, so loops that poll finish without real waiting.
// Safe to use from several threads.
class ManualClock final : public Clock, public Sleeper {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{} +
                                                                     std::chrono::hours(24 * 365 * 50))
      : wall_(start) {}

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(std::chrono::milliseconds duration) override;

  void advance(std::chrono::milliseconds duration);
  // The number of sleep_for calls so far.
  unsigned long sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_{};
  unsigned long sleeps_ = 0;
};

}  // namespace tarnex_sys
