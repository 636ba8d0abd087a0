#pragma once

// A TCP relay on 127.0.0.1 in front of a controller, for the tests of links that fail.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "loopback.h"

namespace corvath_e2e {

// Forwards every byte both ways until a test makes it fail. Frozen, it forwards nothing more and
// closes nothing, as a link that has gone dead under a session (a host without power, a stuck
// middlebox); it still accepts connections, which wait with the rest until it thaws. Told to drop the next answer, it forwards the next connection's request and closes
// that connection as soon as the answer starts, passing none of it on: the controller did the
// work, and its client never hears of it.
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Link& link : links_) close_link(link);
    if (listener_ >= 0) ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  void freeze() { frozen_ = true; }
  void thaw() { frozen_ = false; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Waits until more than `count` connections have been accepted, for at most `limit`.
  bool wait_for_more_than(int count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (accepted_ <= count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void drop_next_answer() { drop_next_ = true; }
  // Answers dropped so far.
  int dropped() const { return dropped_; }

 private:
  struct Link {
    int client;
    int upstream;
    bool drop_answer;
  };

  void serve() {
    while (!stop_) {
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      std::vector<std::size_t> owners;  // the link of each watched socket after the listener
      if (!frozen_) {
        for (std::size_t i = 0; i < links_.size(); ++i) {
          if (links_[i].client < 0) continue;
          watched.push_back({links_[i].client, POLLIN, 0});
          watched.push_back({links_[i].upstream, POLLIN, 0});
          owners.push_back(i);
          owners.push_back(i);
        }
      }
      if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
      if ((watched[0].revents & POLLIN) != 0) accept_one();
      for (std::size_t i = 1; i < watched.size() && !frozen_; ++i) {
        Link& link = links_[owners[i - 1]];
        if (watched[i].revents == 0 || link.client < 0) continue;
        const bool from_client = (i - 1) % 2 == 0;
        if (!from_client && link.drop_answer) {
          close_link(link);
          ++dropped_;
          continue;
        }
        forward(from_client ? link.client : link.upstream, from_client ? link.upstream : link.client);
      }
    }
  }

  void accept_one() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_address(target_);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      if (upstream >= 0) ::close(upstream);
      return;
    }
    links_.push_back({client, upstream, drop_next_.exchange(false)});
    ++accepted_;
  }

  static void close_link(Link& link) {
    if (link.client < 0) return;
    ::close(link.client);
    ::close(link.upstream);
    link.client = -1;
    link.upstream = -1;
  }

  // One read's worth from `from` to `to`; an end on one side is passed on as an end of sending.
  static void forward(int from, int to) {
    char buffer[65536];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) ::shutdown(to, SHUT_WR);
    for (ssize_t sent = 0; n > 0 && sent < n;) {
      const ssize_t wrote = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += wrote;
    }
  }

  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Link> links_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> drop_next_{false};
  std::atomic<int> dropped_{0};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvath_e2e
