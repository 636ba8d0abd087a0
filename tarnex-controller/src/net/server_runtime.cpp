// The serving loop: bind, accept (plain or TLS), watch the stop condition, drain, stop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/store_executor.h"
#include "net/sweep_runner.h"
#include "session/session_bounds.h"
#include "store_parts/target_sweep.h"
#include "tarnex/core/bounded_log.h"
#include "tarnex/core/logging.h"
#include "tarnex/sys/tcp_options.h"
#include "transport.h"

namespace tarnex_controller {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Executor = asio::io_context::executor_type;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tarnex_controller";

class ResolveCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolve"; }
  std::string message(int) const override { return "could not resolve to any address"; }
};

std::error_code no_address() {
  static const ResolveCategory category;
  return {1, category};
}

// The first resolved address that takes a listener; the last failure when none does.
tarnex::Result<tcp::acceptor, ControllerError> bind_listener(asio::io_context& ioc, const std::string& host,
                                                             std::uint16_t port) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ioc);
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return tarnex::Err(ControllerError::io(ec));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) return tarnex::Err(ControllerError::io(no_address()));
  }
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
  }
  return tarnex::Err(ControllerError::io(ec));
}

// Raises the soft limit on open files to the hard one, and answers the limit in force. A
// controller with many agents needs a descriptor for each; the default soft limit of 1024 is
// far below what the hard limit allows.
std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    tarnex_core::logging::warn(kTarget, "controller_open_file_limit_unknown",
                               {{"error", std::error_code(errno, std::generic_category()).message()}});
    return 1024;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else {
      tarnex_core::logging::warn(kTarget, "controller_open_file_limit_not_raised",
                                 {{"error", std::error_code(errno, std::generic_category()).message()}});
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

// The open connections allowed: the configured cap, else the open-file limit less a reserve
// for the store, the log, the listener and the accept that refuses the next connection.
std::size_t connection_cap(const ServerLimits& limits) {
  const std::size_t files = raise_open_file_limit();
  if (limits.max_connections != 0) return limits.max_connections;
  return files - std::min<std::size_t>(64, files / 2);
}

// Answered, without reading anything, to a connection beyond the cap; the socket is closed at
// once so that the descriptor is free again.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 25\r\n"
    "connection: close\r\n\r\ntoo many open connections";

void refuse_connection(tcp::socket& socket, bool plain) {
  boost::system::error_code ignored;
  // A fresh socket's send buffer is empty: the short answer goes out without waiting. Over TLS
  // a plain answer would mean nothing to the client, which only sees the connection close.
  if (plain) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) socket.write_some(asio::buffer(kBusyAnswer), ignored);
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}


bool skipped_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Memory of closed connections goes back to the system once this many have closed, at most this
// often: giving it back walks the allocator's arenas under their locks.
constexpr std::size_t kClosedBeforeTrim = 1024;
constexpr auto kTrimEvery = std::chrono::seconds(5);
constexpr auto kTrimTrailing = std::chrono::seconds(1);

net::UnprovenBudget unproven_budget(const ServerLimits& limits) {
  return {limits.unproven_memory_budget, limits.unproven_connection_cost, limits.unproven_tls_cost,
          limits.unproven_websocket_cost};
}

// Targets that can no longer produce a result are looked for this often (and at once when the
// server starts). A look that finds nothing costs two indexed reads; an envelope that expires
// undelivered is finished within this period plus the time its backlog takes.
constexpr auto kSweepEvery = std::chrono::seconds(10);

// A handler that throws ends run() on its thread with the exception. The worker logs it and goes
// back in, so that one fault costs neither a thread nor the process; run() returns normally only
// once the runtime is stopped.
void run_until_stopped(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      tarnex_core::logging::error(kTarget, "controller_handler_failed", {{"error", e.what()}});
    } catch (...) {
      tarnex_core::logging::error(kTarget, "controller_handler_failed", {{"error", "unknown exception"}});
    }
  }
}

// One io_context per worker thread, each run by that thread alone. A connection lives on one
// of them from its accept to its end, so its handlers never need a strand, and the threads do
// not meet on one shared queue and its lock for every completion.
class WorkerContexts {
 public:
  explicit WorkerContexts(unsigned count) {
    for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  }

  // The context of the calling thread, which also runs the listener and the stop watcher.
  asio::io_context& main() { return *contexts_.front(); }
  // The contexts in turn, one per accepted connection.
  asio::io_context& next() {
    asio::io_context& chosen = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return chosen;
  }
  void stop() {
    for (auto& context : contexts_) context->stop();
  }

  // Runs every context, the first on the calling thread, until all are stopped.
  void run() {
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
      workers.emplace_back([context = contexts_[i].get()] { run_worker(*context); });
    }
    run_worker(main());
    for (auto& worker : workers) worker.join();
  }

 private:
  // A context with no connection yet has nothing to do; the guard keeps its thread waiting
  // for one until the stop.
  static void run_worker(asio::io_context& context) {
    auto guard = asio::make_work_guard(context);
    run_until_stopped(context);
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::size_t next_ = 0;  // only the accept loop's thread takes contexts
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(WorkerContexts& workers, tcp::acceptor acceptor, std::shared_ptr<const net::ServerContext> context,
         std::shared_ptr<asio::ssl::context> tls, StopCondition stop, std::size_t max_connections)
      : workers_(workers),
        executor_(workers.main().get_executor()),
        acceptor_(std::move(acceptor)),
        context_(std::move(context)),
        tls_(std::move(tls)),
        stop_(std::move(stop)),
        connections_(max_connections, context_->limits.connections_waited_on_per_address,
                     context_->limits.per_address_displaced_after, unproven_budget(context_->limits)) {}

  // Both loops hold the server alive for as long as their frames exist.
  static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) { co_await self->accept(); }
  static asio::awaitable<void> watch_loop(std::shared_ptr<Server> self) { co_await self->watch(); }

  void start() {
    // A connection that grew heavy beyond the budget asks the accepting thread for room.
    connections_.on_over_budget([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->executor_, [weak] {
          if (auto server = weak.lock()) server->connections_.make_room(net::ConnectionTable::Clock::now());
        });
      }
    });
    asio::co_spawn(executor_, accept_loop(shared_from_this()), net::log_stray_exception);
    asio::co_spawn(executor_, watch_loop(shared_from_this()), net::log_stray_exception);
  }

 private:
  asio::awaitable<void> accept() {
    asio::steady_timer pause(executor_);
    for (;;) {
      co_await await_displaced_closes(pause);
      // The accepted socket belongs to the next worker's context from the start.
      auto [ec, socket] = co_await acceptor_.async_accept(workers_.next(), kAwaitTuple);
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
      if (!ec) {
        serve_or_refuse(std::move(socket));
        continue;
      }
      if (tls_) {
        tarnex_core::logging::warn_bounded(kTarget, "controller_tcp_accept_failed", {{"error", ec.message()}});
        pause.expires_after(std::chrono::milliseconds(100));
      } else if (skipped_accept_error(ec)) {
        continue;
      } else {
        tarnex_core::logging::error(kTarget, "accept error: " + ec.message());
        pause.expires_after(std::chrono::seconds(1));
      }
      co_await pause.async_wait(kAwaitTuple);
    }
  }

  // Displaced connections hold their descriptors until their own threads have closed them. While
  // many are still open, the next accept waits a moment for them, so that a flood that displaces
  // faster than the workers close neither passes the descriptor limit nor has a newcomer refused.
  // The wait is bounded: beyond it the table refuses instead.
  asio::awaitable<void> await_displaced_closes(asio::steady_timer& pause) {
    for (int waited = 0; waited < 100 && connections_.displaced_pending() >= net::ConnectionTable::kDisplacedPendingMax;
         ++waited) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(kAwaitTuple);
    }
  }

  void serve_or_refuse(tcp::socket socket) {
    net::ConnectionTable::Admission admission = connections_.admit(
        net::peer_address_group(socket, net::AddressGrouping::Connections), net::ConnectionTable::Clock::now(), socket.native_handle(),
        [executor = socket.get_executor()](std::function<void()> close) { asio::post(executor, std::move(close)); });
    const bool full = admission.outcome == net::ConnectionTable::Outcome::DisplacedAtCap ||
                      admission.outcome == net::ConnectionTable::Outcome::Refused;
    // Logged once each time the cap is reached, not for every connection refused or displaced.
    if (full && !at_cap_) {
      tarnex_core::logging::warn_bounded(kTarget, "controller_connection_limit_reached",
                                         {{"max_connections", std::to_string(connections_.cap())}});
    }
    at_cap_ = full;
    if (admission.outcome == net::ConnectionTable::Outcome::Refused) {
      refuse_connection(socket, !tls_);
      return;
    }
    if (admission.close_displaced) admission.close_displaced();
    net::PlaceHold place(std::move(admission.place));
    // Keep-alive probes and a send time-out end the connection of a peer that vanished; without
    // them an agent's session would stay open, and keep that agent out, for hours. A socket
    // that refuses them is still served.
    if (auto set = tarnex_sys::set_peer_connection_options(socket.native_handle()); !set) {
      tarnex_core::logging::warn(kTarget, "controller_socket_options_failed", {{"error", set.error().message()}});
    }
    // The connection's task starts on its own thread, which makes what it keeps there: the memory
    // of a connection then comes from that thread's arena alone and goes back whole when it
    // ends, instead of being cut up among what the accepting thread keeps for longer.
    auto executor = socket.get_executor();
    asio::post(executor, [socket = std::move(socket), context = context_, tls = tls_,
                          place = std::move(place)]() mutable {
      if (tls) {
        net::serve_tls_connection(std::move(socket), std::move(context), std::move(tls), std::move(place));
      } else {
        net::serve_plain_connection(std::move(socket), std::move(context), std::move(place));
      }
    });
  }

  // Polls the stop condition every 20 ms; once it holds, stops accepting, lets open HTTP
  // connections finish (closing them when the drain time is up) and stops the runtime.
  asio::awaitable<void> watch() {
    asio::steady_timer timer(executor_);
    while (!stop_()) {
      sweep_when_due();
      report_dropped();
      give_back_memory_when_due();
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(kAwaitTuple);
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Closes every HTTP connection that waits for its next request; agent sessions are not
    // waited for.
    connections_.begin_stop();
    // After the drain time the rest is closed; a connection that still has not ended one more
    // drain time later (its answer waits on the store) is cut with the runtime.
    const auto deadline = std::chrono::steady_clock::now() + context_->limits.drain;
    bool forced = false;
    while (connections_.http_open() != 0) {
      const auto now = std::chrono::steady_clock::now();
      if (!forced && now >= deadline) {
        connections_.close_all_http();
        forced = true;
      }
      if (now >= deadline + context_->limits.drain) break;
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(kAwaitTuple);
    }
    tarnex_core::logging::info(kTarget, "controller_stopped");
    workers_.stop();
  }

  // What the budgets of security events and of log lines left out is told here rather than with
  // the next event, so that the last minute of a flood is told once it has ended.
  void report_dropped() {
    const ControllerAppState& state = context_->state;
    if (auto report = state.sessions->events.take_report(state.clock->steady_now())) {
      log_dropped_security_events(*report);
    }
    tarnex_core::logging::report_left_out_lines();
  }

  // Connections that closed leave their memory free in the allocator's arenas, cut up among the
  // blocks still in use; once many have closed since the last time, the free pages go back to the
  // system, so that a flood that has ended does not keep the controller's memory at its peak.
  void give_back_memory_when_due() {
    const std::size_t open = connections_.open();
    open_peak_ = std::max(open_peak_, open);
    const auto now = std::chrono::steady_clock::now();
    if (open_peak_ - open >= kClosedBeforeTrim && now >= next_trim_) {
      give_back_memory();
      open_peak_ = open;
      next_trim_ = now + kTrimEvery;
      // Connections still closing free their memory after this: once more, a moment later.
      trailing_trim_ = now + kTrimTrailing;
    } else if (trailing_trim_ && now >= *trailing_trim_) {
      give_back_memory();
      trailing_trim_.reset();
    }
  }

  void give_back_memory() {
    connections_.forget_released();
    ::malloc_trim(0);
  }

  // One sweep at a time: a backlog longer than the period is not swept twice over.
  void sweep_when_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_sweep_) return;
    next_sweep_ = now + kSweepEvery;
    auto run = SweepRun::start(sweeping_);
    if (!run) return;
    const ControllerAppState& state = context_->state;
    auto pass = std::make_shared<SweepPass>(
        [sessions = state.sessions](std::string_view agent, std::string_view job) {
          return sessions->open.holds_target(agent, job);
        });
    net::post_sweep_batch(context_->store_executor, std::move(run),
                          [store = state.store, clock = state.clock, pass] {
                            return store->with_locked([&](tarnex_store::SqliteStore& locked) {
                              return pass->next_batch(locked, clock->now());
                            });
                          });
  }

  WorkerContexts& workers_;
  Executor executor_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const net::ServerContext> context_;
  std::shared_ptr<asio::ssl::context> tls_;
  StopCondition stop_;
  // Admitted and displaced here, on the accepting thread, which also runs the stop.
  net::ConnectionTable connections_;
  bool at_cap_ = false;
  // The most connections open since memory was last given back, and when it may be next.
  std::size_t open_peak_ = 0;
  std::chrono::steady_clock::time_point next_trim_{};
  std::optional<std::chrono::steady_clock::time_point> trailing_trim_;
  std::chrono::steady_clock::time_point next_sweep_{};
  std::shared_ptr<std::atomic<bool>> sweeping_ = std::make_shared<std::atomic<bool>>(false);
};

unsigned worker_count(const ServerOptions& options) {
  if (options.workers != 0) return options.workers;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

tarnex::Result<void, ControllerError> run_controller_server(ControllerServerConfig config,
                                                            tarnex_store::SqliteStore store,
                                                            ControllerIdentity identity, StopCondition stop,
                                                            ServerOptions options) {
  const std::size_t max_connections = connection_cap(options.limits);
  WorkerContexts workers(worker_count(options));
  auto store_executor = std::make_shared<net::StoreExecutor>();
  auto context = std::make_shared<net::ServerContext>(net::ServerContext{
      make_app_state(std::move(store), std::move(identity), transport_settings(config)), options.limits,
      store_executor, std::make_shared<net::BodyBudget>(options.limits.body_budget),
      std::make_shared<net::BodyBudget>(options.limits.public_body_budget, options.limits.public_body_share),
      options.on_agent_session_end});

  tcp::acceptor acceptor = TARNEX_TRY(bind_listener(workers.main(), config.host, config.port));
  std::shared_ptr<asio::ssl::context> tls;
  if (config.tls_cert && config.tls_key) {
    auto built = TARNEX_TRY(build_tls_acceptor(*config.tls_cert, *config.tls_key));
    tls = std::make_shared<asio::ssl::context>(built->share());
  }
  boost::system::error_code ignored;
  const std::uint16_t port = acceptor.local_endpoint(ignored).port();

  std::make_shared<Server>(workers, std::move(acceptor), context, tls, std::move(stop), max_connections)->start();
  context.reset();
  if (options.on_listening) options.on_listening(port);

  workers.run();
  // Store work still queued belongs to sessions that the stop cuts off.
  // Tasks still pending (agent sessions among them) are destroyed with the runtime; they keep
  // the context, and with it the store, until then.
  store_executor->stop();
  return {};
}

}  // namespace tarnex_controller
