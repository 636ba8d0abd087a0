#pragma once

// The request body bytes that connections may buffer at once, shared out among groups of peers
// where outsiders send them, and how long a public body may take to arrive. Plain types: the
// connection code and its tests share them.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tarnex/base/hex.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/server.h"

namespace tarnex_controller::net {

// The request body bytes that connections may buffer at once, so that a flood of large bodies
// cannot take the controller's memory however many connections it has. A budget may also be
// shared by groups of peers (see address_group): bytes taken for a group count against the
// whole budget and against that group's share of it, so that no group can take all of it.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total, std::size_t share = std::numeric_limits<std::size_t>::max())
      : total_(total), share_(share) {}

  // Takes `bytes` when that much is free.
  bool try_take(std::size_t bytes) {
    std::size_t held = held_.load();
    while (bytes <= total_ - held) {
      if (held_.compare_exchange_weak(held, held + bytes)) return true;
    }
    return false;
  }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }

  // Takes `bytes` for `group` when that much is free in the budget and in the group's share.
  bool try_take(std::size_t bytes, const std::string& group) {
    if (bytes == 0) return true;
    return groups_.with_locked([&](Groups& groups) {
      auto it = groups.find(group);
      const std::size_t group_held = it == groups.end() ? 0 : it->second;
      if (bytes > share_ - std::min(share_, group_held) || !try_take(bytes)) return false;
      if (it == groups.end()) it = groups.emplace(group, 0).first;
      it->second += bytes;
      return true;
    });
  }
  void give_back(std::size_t bytes, const std::string& group) {
    if (bytes == 0) return;
    groups_.with_locked([&](Groups& groups) {
      auto it = groups.find(group);
      if (it == groups.end()) return;
      it->second -= std::min(it->second, bytes);
      if (it->second == 0) groups.erase(it);
    });
    give_back(bytes);
  }

  std::size_t held() const { return held_.load(); }
  std::size_t held_by(const std::string& group) {
    return groups_.with_locked([&](Groups& groups) {
      auto it = groups.find(group);
      return it == groups.end() ? std::size_t{0} : it->second;
    });
  }

 private:
  // The bytes of each group that holds some now; a group leaves when it holds none, so there are
  // never more of them than connections reading a body.
  using Groups = std::map<std::string, std::size_t>;

  const std::size_t total_;
  const std::size_t share_;
  std::atomic<std::size_t> held_{0};
  // Taken for a group's whole check and update, the total's included, so that two bodies of one
  // group cannot both pass the check.
  Guarded<Groups> groups_;
};

// Bytes taken from the body budget, for one group of peers or for none, given back when this
// goes.
class BodyReservation {
 public:
  BodyReservation(std::shared_ptr<BodyBudget> budget, std::size_t bytes, std::optional<std::string> group = {})
      : budget_(std::move(budget)), bytes_(bytes), group_(std::move(group)) {}
  ~BodyReservation() {
    if (group_) {
      budget_->give_back(bytes_, *group_);
    } else {
      budget_->give_back(bytes_);
    }
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Takes `bytes` more when that much is free (in the group's share too).
  bool grow(std::size_t bytes) {
    if (!(group_ ? budget_->try_take(bytes, *group_) : budget_->try_take(bytes))) return false;
    bytes_ += bytes;
    return true;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_;
  std::optional<std::string> group_;
};

// How peers are grouped: for public bodies by the blocks that one host or one site is commonly
// given (an IPv4 /24, an IPv6 /64), so that an outsider gains nothing by holding many addresses
// of one block; for connections waited on by the IPv4 address, and still by the IPv6 /64, whose
// 2^64 addresses one host holds whole.
enum class AddressGrouping : std::uint8_t { Bodies, Connections };

// The group of a peer's address in network order (4 or 16 bytes). An IPv4 address mapped into
// IPv6 counts as that IPv4 address.
inline std::string address_group(std::span<const std::uint8_t> address,
                                 AddressGrouping grouping = AddressGrouping::Bodies) {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.size() == 16 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin())) {
    address = address.subspan(12);
  }
  if (address.size() == 4) {
    const std::string block =
        std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + ".";
    return grouping == AddressGrouping::Bodies ? block + "0/24" : block + std::to_string(address[3]);
  }
  if (address.size() == 16) return tarnex_base::hex::encode(address.first(8)) + "::/64";
  return "unknown";
}

// How long a public body of `length` bytes may take to arrive whole: the public body time plus
// one second per 64 KiB, and never more than any body's time.
inline std::chrono::milliseconds public_body_time(const ServerLimits& limits, std::uint64_t length) {
  const auto pace = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::min<std::uint64_t>(length, limits.public_body_limit) * 1000 / (64 * 1024)));
  return std::min(limits.request_body, limits.public_body_time + pace);
}

}  // namespace tarnex_controller::net
