#pragma once

// Shared by the listener and the per-connection code: the bounds on connections and request
// bodies, the registry a graceful stop closes connections through, and the server's shared context.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/store_executor.h"
#include "session/wire_socket.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/server.h"

namespace tarnex_controller::net {

// The open HTTP connections, so that a graceful stop can close the idle ones at once, let the
// busy ones finish their answer, and close whatever is left when the drain time is up. A
// connection leaves it when it ends or upgrades to an agent session, which a stop does not wait
// for.
//
// Every request marks its connection busy and idle again, from every worker thread: the entries
// are spread over shards with a lock each, and the stop flag is read without a lock, so that
// those marks do not make the worker threads wait on each other.
class ConnectionRegistry {
 public:
  using Id = std::uint64_t;

  // `close` must be safe to call from any thread and after the connection ended.
  Id add(std::function<void()> close);
  void remove(Id id);
  // Marks the connection idle (waiting for a request) or busy; answers whether the server is
  // stopping, in which case an idle connection closes itself.
  bool set_idle(Id id, bool idle);
  bool stopping() const { return stopping_.load(); }

  // Starts the stop: closes every idle connection.
  void begin_stop();
  void close_all();
  bool empty();

 private:
  struct Entry {
    std::function<void()> close;
    bool idle = true;
  };
  struct Shard {
    // Guards entries. Held to add, mark or remove an entry and, at the stop, while the entries'
    // close calls run; never together with the store lock or another shard's lock.
    std::mutex mutex;
    std::map<Id, Entry> entries;
  };
  static constexpr std::size_t kShards = 64;

  Shard& shard(Id id) { return shards_[id % kShards]; }

  std::array<Shard, kShards> shards_;
  std::atomic<Id> next_{1};
  // Set before the shards are visited, so that a connection that marks itself idle after its
  // shard was visited sees it.
  std::atomic<bool> stopping_{false};
};

// The open connections counted against their cap, so that a flood of connections cannot take
// every descriptor the process has: the store, the log and the next accept need some too.
class ConnectionGauge {
 public:
  explicit ConnectionGauge(std::size_t cap) : cap_(cap) {}

  // Takes a place when one is free.
  bool try_take() {
    std::size_t open = open_.load();
    while (open < cap_) {
      if (open_.compare_exchange_weak(open, open + 1)) return true;
    }
    return false;
  }
  void give_back() { open_.fetch_sub(1); }
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> open_{0};
};

// One place taken in the gauge, held by whatever owns the connection's socket (the HTTP task,
// then the agent session it turns into) and given back when that owner ends.
class ConnectionPermit {
 public:
  ConnectionPermit() = default;
  explicit ConnectionPermit(std::shared_ptr<ConnectionGauge> gauge) : gauge_(std::move(gauge)) {}
  ~ConnectionPermit() {
    if (gauge_) gauge_->give_back();
  }
  ConnectionPermit(ConnectionPermit&& other) noexcept : gauge_(std::move(other.gauge_)) {}
  ConnectionPermit& operator=(ConnectionPermit&& other) noexcept {
    if (this != &other) {
      if (gauge_) gauge_->give_back();
      gauge_ = std::move(other.gauge_);
    }
    return *this;
  }
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;

 private:
  std::shared_ptr<ConnectionGauge> gauge_;
};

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

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_;
};

// Shared by every connection task; pending tasks keep it (and so the store thread and the
// registry) alive until the runtime has destroyed them.
struct ServerContext {
  ControllerAppState state;
  ServerLimits limits;
  // The store thread, which runs every request's store part and every session's store step.
  std::shared_ptr<StoreExecutor> store_executor;
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<BodyBudget> bodies;
  // Called on the connection's thread when an agent session has ended.
  std::function<void()> on_agent_session_end;
};

// Serves one accepted connection in a task of its own: HTTP/1.1 with keep-alive, the bridge to
// the router, and the upgrade of the agent WebSocket path into a session.
void serve_plain_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context,
                            ConnectionPermit permit);
// The same after a TLS handshake with the shared configuration.
void serve_tls_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context,
                          std::shared_ptr<boost::asio::ssl::context> tls, ConnectionPermit permit);

// The completion of a spawned task: a stray exception is logged, never rethrown into the runtime.
void log_stray_exception(std::exception_ptr error);

// "127.0.0.1:7700" or "[::1]:7700".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnex_controller::net
