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

#include "net/body_budget.h"
#include "net/connection_table.h"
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

// How a displacement from the connection table reaches a connection: whichever object owns the
// connection's socket at the moment says how to close it there, and the close runs on the
// connection's own thread. A displacement that comes before any owner has said so is kept,
// and closes the connection as soon as one does.
class DisplacedClose {
 public:
  void set(std::function<void()> close) {
    close_ = std::move(close);
    if (displaced_ && close_) close_();
  }
  void displace() {
    displaced_ = true;
    if (close_) close_();
  }

 private:
  std::function<void()> close_;
  bool displaced_ = false;
};

// One place taken in the connection table, held by whatever owns the connection's socket (the
// HTTP task, then the agent session it turns into) and given back when that owner ends. Its
// marks say what the connection carries at the moment, so that the table knows whether it may
// give way; they run on the connection's own thread.
class ConnectionPermit {
 public:
  ConnectionPermit() = default;
  ConnectionPermit(std::shared_ptr<ConnectionTable> table, ConnectionTable::Id id,
                   std::shared_ptr<DisplacedClose> displaced)
      : table_(std::move(table)), id_(id), displaced_(std::move(displaced)) {}
  ~ConnectionPermit() { give_back(); }
  ConnectionPermit(ConnectionPermit&& other) noexcept { take(other); }
  ConnectionPermit& operator=(ConnectionPermit&& other) noexcept {
    if (this != &other) {
      give_back();
      take(other);
    }
    return *this;
  }
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;

  // On the connection's thread, by each owner of its socket in turn: how a displacement closes
  // the connection. Empty when no owner can be reached any more.
  void on_displaced(std::function<void()> close) {
    if (displaced_) displaced_->set(std::move(close));
  }
  // The controller waits on the peer from now on, after its last progress: the connection may
  // give way, judged from now.
  void waits(ConnectionTable::Wait what) {
    if (table_) table_->waits(id_, what, ConnectionTable::Clock::now());
  }
  // The hello named an enrolled agent whose key is still to prove itself. That agent's
  // handshake beyond its bound gives way at once.
  void names_agent(const std::string& agent) {
    if (!table_) return;
    if (auto close = table_->names_agent(id_, agent, ConnectionTable::Clock::now())) close();
  }
  // The connection carries proven work (a proven agent key, a verified admin token): it holds
  // its place until it waits again.
  void proven() {
    if (table_) table_->proven(id_);
  }
  // The connection is of no more use (its peer has gone): its place is free at once.
  void release() { give_back(); }

 private:
  void give_back() {
    if (table_) table_->release(id_);
    table_.reset();
    displaced_.reset();
  }
  void take(ConnectionPermit& other) {
    table_ = std::move(other.table_);
    id_ = other.id_;
    displaced_ = std::move(other.displaced_);
  }

  std::shared_ptr<ConnectionTable> table_;
  ConnectionTable::Id id_ = 0;
  std::shared_ptr<DisplacedClose> displaced_;
};

// Shared by every connection task; pending tasks keep it (and so the store thread and the
// registry) alive until the runtime has destroyed them.
struct ServerContext {
  ControllerAppState state;
  ServerLimits limits;
  // The store thread, which runs every request's store part and every session's store step.
  std::shared_ptr<StoreExecutor> store_executor;
  std::shared_ptr<ConnectionRegistry> registry;
  // Bodies of requests with a valid admin token.
  std::shared_ptr<BodyBudget> bodies;
  // Bodies of public routes (enrollment), counted as they arrive: outsiders share this one and
  // never reach the admin's.
  std::shared_ptr<BodyBudget> public_bodies;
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
