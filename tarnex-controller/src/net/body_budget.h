#pragma once

// The request body bytes that connections may buffer at once, and how long a public body may
// take to arrive. Plain types: the connection code and its tests share them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "tarnex/controller/server.h"

namespace tarnex_controller::net {

// The request body bytes that connections may buffer at once, so that a flood of large bodies
// cannot take the controller's memory however many connections it has.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}

  // Takes `bytes` when that much is free.
  bool try_take(std::size_t bytes) {
    std::size_t held = held_.load();
    while (bytes <= total_ - held) {
      if (held_.compare_exchange_weak(held, held + bytes)) return true;
    }
    return false;
  }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }
  std::size_t held() const { return held_.load(); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> held_{0};
};

// Bytes taken from the body budget, given back when this goes.
class BodyReservation {
 public:
  BodyReservation(std::shared_ptr<BodyBudget> budget, std::size_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  ~BodyReservation() { budget_->give_back(bytes_); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Takes `bytes` more when that much is free.
  bool grow(std::size_t bytes) {
    if (!budget_->try_take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_;
};

// How long a public body of `length` bytes may take to arrive whole: the public body time plus
// one second per 64 KiB, and never more than any body's time.
inline std::chrono::milliseconds public_body_time(const ServerLimits& limits, std::uint64_t length) {
  const auto pace = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::min<std::uint64_t>(length, limits.public_body_limit) * 1000 / (64 * 1024)));
  return std::min(limits.request_body, limits.public_body_time + pace);
}

}  // namespace tarnex_controller::net
