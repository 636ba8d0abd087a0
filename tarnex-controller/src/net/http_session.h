#pragma once

// The per-connection HTTP session and the WebSocket adapter, written once for both transports;
// http_plain.cpp and http_tls.cpp instantiate them (each instantiation is a heavy compile).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/connection.h"
#include "session/agent_session.h"
#include "tarnex/controller/http_bridge.h"
#include "tarnex/controller/http_text.h"
#include "tarnex/core/logging.h"

namespace tarnex_controller::net {

// The answer to a request, or an agent upgrade, that finds the store's queue full.
HttpResponse store_busy_answer();

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kAgentSocketPath = "/api/agents/ws";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// Starts `work` as a request on the store executor and completes, on `executor`, with its
// result; with `refused()`, at once, when `max_waiting` requests are waiting already.
template <class R>
struct StoreInitiation {
  std::shared_ptr<StoreExecutor> store;
  std::size_t max_waiting;
  R (*refused)();
  asio::any_io_executor executor;

  template <class Handler, class Work>
  void operator()(Handler&& handler, Work&& work) const {
    auto waiting = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    auto job = std::make_shared<std::decay_t<Work>>(std::forward<Work>(work));
    const bool queued = store->try_post_request(
        [waiting, job, executor = executor] {
          auto result = std::make_shared<R>((*job)());
          asio::post(executor, [waiting, result] { (*waiting)(std::move(*result)); });
        },
        max_waiting);
    if (!queued) asio::post(executor, [waiting, refused = refused] { (*waiting)(refused()); });
  }
};

// Awaits, without holding a thread, `work` run as a request on the store executor, or else
// `refused()` when the request queue is full.
template <class R, class Work>
auto on_store(std::shared_ptr<StoreExecutor> store, std::size_t max_waiting, R (*refused)(),
              asio::any_io_executor executor, Work work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      StoreInitiation<R>{std::move(store), max_waiting, refused, std::move(executor)}, asio::use_awaitable,
      std::move(work));
}

void log_session_fault(std::string_view what);

// Runs a continuation of an agent session on its connection's thread. The session reports its
// own failures; an exception that still escapes (a fault of ours, or memory running out) would
// leave the completion handler and end the worker's run(). It ends this session alone: the
// socket is dropped, so that an operation still pending completes and lets the session go.
template <class F>
void run_session_continuation(WireSocket& socket, F&& continuation) {
  try {
    std::forward<F>(continuation)();
    return;
  } catch (const std::exception& e) {
    log_session_fault(e.what());
  } catch (...) {
    log_session_fault("unknown exception");
  }
  socket.drop();
}

// Session store steps go to the store executor; their continuations come back to the
// connection's strand.
class StrandStoreRunner : public StoreRunner {
 public:
  StrandStoreRunner(std::shared_ptr<StoreExecutor> store, asio::any_io_executor strand,
                    std::shared_ptr<WireSocket> socket)
      : store_(std::move(store)), strand_(std::move(strand)), socket_(std::move(socket)),
        session_(store_->open_session()) {}

  void run(std::function<void()> work, std::function<void()> then) override {
    store_->post_step(session_, continued(std::move(work), std::move(then)));
  }

  void run_upkeep(std::function<void()> work, std::function<void()> then) override {
    store_->post_upkeep(continued(std::move(work), std::move(then)));
  }

 private:
  std::function<void()> continued(std::function<void()> work, std::function<void()> then) const {
    return [work = std::move(work), then = std::move(then), strand = strand_, socket = socket_] {
      // A step that threw has left the store lock poisoned; the continuation still runs and
      // finds no result, which ends the session as a failure.
      try {
        work();
      } catch (...) {
      }
      asio::post(strand, [then, socket] { run_session_continuation(*socket, then); });
    };
  }

  std::shared_ptr<StoreExecutor> store_;
  asio::any_io_executor strand_;
  std::shared_ptr<WireSocket> socket_;
  std::uint64_t session_;
};

inline bool is_end_of_stream(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The parser found something that is not HTTP/1.x (not a peer that went away or stalled).
inline bool is_malformed_request(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() && !is_end_of_stream(ec) &&
         ec != http::error::partial_message;
}

// The agent session's view of one upgraded connection.
template <class Stream>
class BeastWireSocket : public WireSocket, public std::enable_shared_from_this<BeastWireSocket<Stream>> {
 public:
  BeastWireSocket(websocket::stream<Stream> ws, const ServerLimits& limits, ConnectionPermit permit)
      : ws_(std::move(ws)), limits_(limits), permit_(std::move(permit)) {
    ws_.auto_fragment(false);
    // The socket layer answers a close frame itself and then tears the connection down; a peer
    // that has already gone makes that answer fail, but the peer did close.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
  }

  void read_text(ReadPhase phase, std::chrono::milliseconds task_silence, std::function<void(WireRead)> done) override {
    // One absolute deadline per read before the data phase, one for the whole snapshots phase,
    // and one per read of a task's data phase: a peer that trickles skipped frames cannot keep
    // the connection for ever, nor can one that has gone silent.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (phase == ReadPhase::Handshake) {
      deadline = Clock::now() + limits_.websocket_handshake_read;
    } else if (phase == ReadPhase::Snapshots) {
      if (!snapshots_deadline_) snapshots_deadline_ = Clock::now() + limits_.websocket_snapshots_read;
      deadline = snapshots_deadline_;
    } else {
      deadline = silence_deadline(task_silence);
    }
    ws_.read_message_max(phase == ReadPhase::Handshake ? limits_.websocket_handshake_message_max
                                                       : limits_.websocket_message_max);
    read_until(deadline, std::move(done));
  }

  void send_text(std::string text, std::function<void(std::optional<std::string>)> done) override {
    auto owned = std::make_shared<std::string>(std::move(text));
    ws_.text(true);
    beast::get_lowest_layer(ws_).expires_after(limits_.websocket_handshake_read);
    ws_.async_write(asio::buffer(*owned), [self = this->shared_from_this(), owned, done = std::move(done)](
                                              beast::error_code ec, std::size_t) {
      run_session_continuation(*self, [&] {
        if (ec) return done(ec.message());
        done(std::nullopt);
      });
    });
  }

  void close(std::function<void()> done) override {
    beast::get_lowest_layer(ws_).expires_after(limits_.websocket_close);
    ws_.async_close(websocket::close_reason{}, [self = this->shared_from_this(), done = std::move(done)](
                                                   beast::error_code) { run_session_continuation(*self, done); });
  }

  void drop() override { beast::get_lowest_layer(ws_).close(); }

  void drop_soon() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->drop(); });
  }

  std::string peer_address() const override {
    beast::error_code ec;
    auto endpoint = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
  }

 private:
  // Now plus the task's silence and the grace; none when that lies beyond any real wait.
  std::optional<std::chrono::steady_clock::time_point> silence_deadline(std::chrono::milliseconds task_silence) const {
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
    const auto grace = limits_.websocket_silence_grace;
    if (task_silence < std::chrono::milliseconds::zero() || task_silence >= kLongest - grace) return std::nullopt;
    return std::chrono::steady_clock::now() + task_silence + grace;
  }

  void read_until(std::optional<std::chrono::steady_clock::time_point> deadline, std::function<void(WireRead)> done) {
    if (deadline) {
      beast::get_lowest_layer(ws_).expires_at(*deadline);
    } else {
      beast::get_lowest_layer(ws_).expires_never();
    }
    buffer_.clear();
    ws_.async_read(buffer_, [self = this->shared_from_this(), deadline, done = std::move(done)](beast::error_code ec,
                                                                                              std::size_t) mutable {
      run_session_continuation(*self, [&] {
        if (!ec && !self->ws_.got_text()) return self->read_until(deadline, std::move(done));
        if (!ec) return done(WireRead{WireRead::Kind::Text, beast::buffers_to_string(self->buffer_.data())});
        if (ec == websocket::error::closed || is_end_of_stream(ec) || self->close_received_) {
          return done(WireRead{WireRead::Kind::Closed, {}});
        }
        if (ec == beast::error::timeout) return done(WireRead{WireRead::Kind::Error, "websocket read timed out"});
        done(WireRead{WireRead::Kind::Error, ec.message()});
      });
    });
  }

  websocket::stream<Stream> ws_;
  ServerLimits limits_;
  ConnectionPermit permit_;
  beast::flat_buffer buffer_;
  std::optional<std::chrono::steady_clock::time_point> snapshots_deadline_;
  bool close_received_ = false;
};

// Keeps a connection in the registry for as long as it serves HTTP.
class RegistrySlot {
 public:
  RegistrySlot(ConnectionRegistry& registry, ConnectionRegistry::Id id) : registry_(&registry), id_(id) {}
  ~RegistrySlot() { release(); }
  RegistrySlot(const RegistrySlot&) = delete;
  RegistrySlot& operator=(const RegistrySlot&) = delete;

  ConnectionRegistry::Id id() const { return id_; }
  void release() {
    if (registry_ != nullptr) registry_->remove(id_);
    registry_ = nullptr;
  }

 private:
  ConnectionRegistry* registry_;
  ConnectionRegistry::Id id_;
};

using Request = http::request<http::string_body>;

// The status and text of the first upgrade check that fails, or none for a valid upgrade.
std::optional<std::pair<http::status, std::string_view>> upgrade_refusal(const Request& request);
bool expects_continue(const Request& request);
HttpRequest bridge_request(Request&& request);
// The request's method, target and headers, without its body.
HttpRequest bridge_head(const Request& request);
http::response<http::string_body> bridge_response(HttpResponse&& answer, unsigned version, bool head, bool keep_alive);
http::response<http::string_body> plain_response(http::status status, std::string_view body, unsigned version,
                                                 bool keep_alive);
// Whether the request names a transfer coding other than exactly "chunked", the only one read
// here: a body in any other coding has no length the parser knows, and would be read as the
// next request. In an HTTP/1.0 request any transfer coding is refused: that version has none,
// so where such a message ends is in doubt.
bool unsupported_transfer_encoding(const Request& request);
enum class ReadStage : std::uint8_t { Head, Body };
// The answer to a request whose head or body failed to read with `ec`, or none when the peer
// went away or stalled and can read no answer.
std::optional<http::response<http::string_body>> read_refusal(const beast::error_code& ec, ReadStage stage,
                                                              unsigned version);

// The most a connection's read buffer holds: a head up to the header limit, and room beyond it
// for the rest of one read. The parser consumes body bytes as they come, so only a head, a
// chunk line or a trailer section can pile up in it.
inline std::size_t read_buffer_max(const ServerLimits& limits) { return limits.header_limit + 16 * 1024; }

// Counts a chunked body's chunk extensions and trailer section against what the head left of
// the header limit. The parser keeps neither, but without a bound a peer could stream them
// for as long as the body's time allows.
class ChunkOverheadBudget {
 public:
  ChunkOverheadBudget(const beast::flat_buffer& buffer, std::size_t remaining)
      : buffer_(&buffer), remaining_(remaining) {}

  void operator()(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    std::size_t spent = extensions.size();
    // The last chunk is announced once the parser holds the whole trailer section, which
    // follows the extensions in the read buffer.
    if (size == 0) spent += trailer_size(extensions);
    if (spent > remaining_) {
      ec = http::error::header_limit;
      return;
    }
    remaining_ -= spent;
  }

 private:
  std::size_t trailer_size(beast::string_view extensions) const {
    const auto data = buffer_->data();
    const std::string_view held(static_cast<const char*>(data.data()), data.size());
    const char* line_end = extensions.data() + extensions.size();
    if (line_end < held.data() || line_end > held.data() + held.size()) return 0;
    const std::string_view rest = held.substr(static_cast<std::size_t>(line_end - held.data()));
    const std::size_t end = rest.find("\r\n\r\n");
    return end == std::string_view::npos ? rest.size() : end;
  }

  const beast::flat_buffer* buffer_;
  std::size_t remaining_;
};

// One request as it is read: the parser, and the budget its chunked body's overhead is counted
// against once the head is in. The parser holds on to the budget by reference, so neither moves.
struct IncomingRequest {
  explicit IncomingRequest(const ServerLimits& limits);
  IncomingRequest(const IncomingRequest&) = delete;
  IncomingRequest& operator=(const IncomingRequest&) = delete;

  Request& request() { return parser.get(); }
  void count_chunk_overhead(const beast::flat_buffer& buffer, std::size_t remaining);
  // Takes room in `budget` for the body to come: its announced length, or the body limit for a
  // chunked body. False when there is not that much room.
  bool reserve_body(const std::shared_ptr<BodyBudget>& budget, std::size_t body_limit);

  http::request_parser<http::string_body> parser;
  std::optional<ChunkOverheadBudget> chunk_budget;
  // Held from before the body is read until the request is answered.
  std::optional<BodyReservation> body_room;
};

// What the answer to a request is framed by, taken from the request before the bridge takes it.
struct AnswerFraming {
  unsigned version = 11;
  bool head = false;
  bool wants_keep_alive = false;
};
AnswerFraming answer_framing(const Request& request);

// The answer to a request whose body finds no room in the body budget.
HttpResponse bodies_busy_answer();

// The answer to a request on the agent socket path that cannot become an agent session, or
// none for an upgrade to accept.
std::optional<http::response<http::string_body>> agent_socket_refusal(const Request& request,
                                                                      const ServerContext& ctx);

// How the connection registry closes a connection: through a weak handle, so that a close that
// arrives after the connection ended finds nothing, and on the connection's strand, where the
// connection's own code runs.
std::function<void()> registry_close_handle(const std::shared_ptr<beast::tcp_stream*>& alive,
                                            const asio::any_io_executor& strand);

// The deadline of an HTTP connection's current phase: waiting for a request, reading it,
// writing the answer. Moving the deadline stores a time and nothing else; one timer per
// connection wakes when the deadline can first fall due and only then looks where it has moved
// since. The stream's own time-out would instead start and cancel a timer wait on every read
// and every write, several times per request. When the deadline passes, the socket is closed,
// which ends whatever read or write is pending.
//
// The connection's executor runs on one thread, so the timer's handler never runs beside the
// connection's own code.
class PhaseDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  PhaseDeadline(const asio::any_io_executor& executor, beast::tcp_stream& stream)
      : state_(std::make_shared<State>(executor, stream)) {}
  ~PhaseDeadline() { stop(); }
  PhaseDeadline(const PhaseDeadline&) = delete;
  PhaseDeadline& operator=(const PhaseDeadline&) = delete;

  // The current phase ends `limit` from now.
  void arm(std::chrono::milliseconds limit) {
    State& state = *state_;
    state.deadline = Clock::now() + limit;
    // A deadline later than the timer's wake-up is found when the timer wakes; only an earlier
    // one needs the timer moved.
    if (!state.waiting || state.deadline < state.wake_at) wait(state_);
  }

  // Whether a phase ran out (the socket has then been closed).
  bool expired() const { return state_->expired; }
  // A read or write error, or the time-out that caused it.
  beast::error_code reason(const beast::error_code& ec) const {
    return ec && expired() ? beast::error_code(beast::error::timeout) : ec;
  }

  // Lets go of the stream for good: before it moves elsewhere or ends.
  void stop() {
    if (!state_->stream) return;
    state_->stream = nullptr;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, beast::tcp_stream& owner) : timer(executor), stream(&owner) {}
    asio::steady_timer timer;
    beast::tcp_stream* stream;
    Clock::time_point deadline{};
    Clock::time_point wake_at{};
    bool waiting = false;
    bool expired = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    state->wake_at = state->deadline;
    state->waiting = true;
    // Moving the expiry cancels a pending wait; its handler sees operation_aborted and leaves
    // the new wait in charge.
    state->timer.expires_at(state->wake_at);
    state->timer.async_wait([state](const beast::error_code& ec) {
      if (ec == asio::error::operation_aborted || !state->stream) return;
      state->waiting = false;
      if (Clock::now() < state->deadline) return wait(state);
      state->expired = true;
      state->stream->close();
    });
  }

  std::shared_ptr<State> state_;
};

// Helpers take their arguments by reference: the caller's frame outlives the call, and
// temporaries in co_await expressions are best avoided with this compiler.
template <class Stream>
asio::awaitable<void> write_response(Stream& stream, http::response<http::string_body>& response,
                                     PhaseDeadline& deadline, std::chrono::milliseconds limit) {
  deadline.arm(limit);
  co_await http::async_write(stream, response, kAwaitTuple);
}

// The same on the stream's own timer, for a stream without a PhaseDeadline. The expiry is taken
// back after the write: left behind, it would cut a later read at this write's deadline.
template <class Stream>
asio::awaitable<void> write_response(Stream& stream, http::response<http::string_body>& response,
                                     std::chrono::milliseconds limit) {
  beast::get_lowest_layer(stream).expires_after(limit);
  co_await http::async_write(stream, response, kAwaitTuple);
  beast::get_lowest_layer(stream).expires_never();
}

// Answers and closes a connection whose request body is left unread. The unread bytes are
// drained for a moment first: closing with data still in the receive buffer resets the
// connection, and the client would lose the answer.
template <class Stream>
asio::awaitable<void> answer_and_close(Stream& stream, beast::flat_buffer& buffer,
                                       http::response<http::string_body>& response, const ServerLimits& limits,
                                       PhaseDeadline& deadline) {
  response.keep_alive(false);
  co_await write_response(stream, response, deadline, limits.request_body);
  auto& lowest = beast::get_lowest_layer(stream);
  beast::error_code ignored;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  deadline.arm(std::min<std::chrono::milliseconds>(limits.request_body, std::chrono::seconds(2)));
  const std::size_t step = std::min<std::size_t>(64 * 1024, buffer.max_size());
  for (std::size_t drained = 0; drained < 2 * limits.body_limit + limits.header_limit;) {
    buffer.clear();
    auto [ec, n] = co_await lowest.async_read_some(buffer.prepare(step), kAwaitTuple);
    if (ec) break;
    drained += n;
  }
}

// The session has logged its failure itself.
inline void ignore_result(SessionResult) {}

template <class Stream>
asio::awaitable<void> upgrade_to_agent_session(Stream& stream, const Request& request,
                                               const std::shared_ptr<const ServerContext>& ctx,
                                               ConnectionPermit& permit) {
  auto strand = stream.get_executor();
  beast::get_lowest_layer(stream).expires_after(ctx->limits.websocket_handshake_read);
  websocket::stream<Stream> ws(std::move(stream));
  ws.read_message_max(ctx->limits.websocket_handshake_message_max);
  auto [ec] = co_await ws.async_accept(request, kAwaitTuple);
  // An upgrade that fails on the wire starts no session and logs nothing.
  if (ec) co_return;
  auto socket = std::make_shared<BeastWireSocket<Stream>>(std::move(ws), ctx->limits, std::move(permit));
  auto runner = std::make_shared<StrandStoreRunner>(ctx->store, strand, socket);
  run_agent_session(socket, std::move(runner), ctx->state, [ended = ctx->on_agent_session_end](SessionResult) {
    if (ended) ended();
  });
}

// One HTTP connection as its phases share it, from its first request until it ends or becomes
// an agent session. It lives in serve_http's frame; the phases hold it by reference.
template <class Stream>
struct HttpConnection {
  HttpConnection(Stream transport, std::shared_ptr<const ServerContext> context, ConnectionPermit held)
      : stream(std::move(transport)),
        ctx(std::move(context)),
        permit(std::move(held)),
        strand(stream.get_executor()),
        alive(std::make_shared<beast::tcp_stream*>(&lowest())),
        slot(*ctx->registry, ctx->registry->add(registry_close_handle(alive, strand))),
        deadline(strand, lowest()),
        buffer(read_buffer_max(ctx->limits)) {
    // A TLS handshake leaves the stream's own expiry set; from here on the phase deadline times
    // every read and write.
    lowest().expires_never();
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }
  const ServerLimits& limits() const { return ctx->limits; }

  // Ends the connection once no request is left to answer.
  void close() {
    beast::error_code ignored;
    lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    lowest().close();
  }

  Stream stream;
  std::shared_ptr<const ServerContext> ctx;
  ConnectionPermit permit;
  asio::any_io_executor strand;
  // What the registry's close handle reaches the connection through; see registry_close_handle.
  std::shared_ptr<beast::tcp_stream*> alive;
  RegistrySlot slot;
  PhaseDeadline deadline;
  beast::flat_buffer buffer;
  bool first_request = true;
};

// Waits until the next request's first bytes are in the buffer: at once when an earlier read
// brought them already, else for as long as a first request or an idle keep-alive connection
// may take. False when the connection is to end instead: the peer went away or stayed silent,
// or the server is stopping.
template <class Stream>
asio::awaitable<bool> wait_for_request(HttpConnection<Stream>& connection) {
  const ConnectionRegistry::Id id = connection.slot.id();
  if (connection.buffer.size() == 0) {
    if (connection.ctx->registry->set_idle(id, true)) co_return false;
    const ServerLimits& limits = connection.limits();
    connection.deadline.arm(connection.first_request ? limits.request_head : limits.keep_alive_idle);
    auto [ec, n] = co_await connection.stream.async_read_some(connection.buffer.prepare(4096), kAwaitTuple);
    if (ec) co_return false;
    connection.buffer.commit(n);
  }
  connection.ctx->registry->set_idle(id, false);
  connection.first_request = false;
  co_return true;
}

// Reads the request's head and checks what the parser cannot: the transfer coding, and the
// chunk overhead of the body to come. False when the connection is to end: the head could not
// be read, or names a coding that is refused; the peer has had its answer when it can read one.
template <class Stream>
asio::awaitable<bool> read_request_head(HttpConnection<Stream>& connection, IncomingRequest& incoming) {
  const ServerLimits& limits = connection.limits();
  connection.deadline.arm(limits.request_head);
  auto [ec, head_size] =
      co_await http::async_read_header(connection.stream, connection.buffer, incoming.parser, kAwaitTuple);
  if (ec) {
    auto refusal = read_refusal(connection.deadline.reason(ec), ReadStage::Head, 11);
    if (refusal) co_await answer_and_close(connection.stream, connection.buffer, *refusal, limits, connection.deadline);
    co_return false;
  }
  if (unsupported_transfer_encoding(incoming.request())) {
    auto refusal = plain_response(http::status::bad_request, "unsupported transfer encoding",
                                  incoming.request().version(), false);
    co_await answer_and_close(connection.stream, connection.buffer, refusal, limits, connection.deadline);
    co_return false;
  }
  incoming.count_chunk_overhead(connection.buffer, limits.header_limit - std::min(head_size, limits.header_limit));
  co_return true;
}

enum class AgentPathEnd : std::uint8_t { KeepConnection, CloseConnection, Upgraded };

// The agent socket path: a valid upgrade hands the connection over to an agent session; any
// other request there is refused, and the connection is kept when the refusal leaves no body
// unread and the request allows it.
template <class Stream>
asio::awaitable<AgentPathEnd> serve_agent_socket_path(HttpConnection<Stream>& connection,
                                                      IncomingRequest& incoming) {
  const Request& request = incoming.request();
  std::optional<http::response<http::string_body>> refusal = agent_socket_refusal(request, *connection.ctx);
  if (!refusal) {
    connection.slot.release();
    connection.deadline.stop();
    const Request upgrade = incoming.parser.release();
    co_await upgrade_to_agent_session(connection.stream, upgrade, connection.ctx, connection.permit);
    co_return AgentPathEnd::Upgraded;
  }
  const ServerLimits& limits = connection.limits();
  if (!incoming.parser.is_done()) {
    co_await answer_and_close(connection.stream, connection.buffer, *refusal, limits, connection.deadline);
    co_return AgentPathEnd::CloseConnection;
  }
  if (request.method() == http::verb::head) refusal->body().clear();
  const bool keep = request.keep_alive() && !connection.ctx->registry->stopping();
  refusal->keep_alive(keep);
  co_await write_response(connection.stream, *refusal, connection.deadline, limits.request_body);
  co_return keep ? AgentPathEnd::KeepConnection : AgentPathEnd::CloseConnection;
}

// The head's verdict on a request whose body is still to come: its answer when it is refused
// from the head, after the store's lookup of an admin token the cache did not know; none when
// its body is to be read.
template <class Stream>
asio::awaitable<std::optional<HttpResponse>> judge_head(HttpConnection<Stream>& connection,
                                                        IncomingRequest& incoming) {
  HeadVerdict verdict = http_judge_head(connection.ctx->state, bridge_head(incoming.request()));
  if (verdict.answer || !verdict.token_lookup) co_return std::move(verdict.answer);
  // Named before the co_await: GCC 12 destroys a capturing temporary of a co_await expression
  // twice.
  auto lookup = [work = std::move(verdict.token_lookup)] { return work(); };
  std::optional<HttpResponse> (*busy)() = [] { return std::optional<HttpResponse>(store_busy_answer()); };
  std::optional<HttpResponse> refusal = co_await on_store<std::optional<HttpResponse>>(
      connection.ctx->store, connection.limits().store_requests_waiting_max, busy, connection.strand,
      std::move(lookup));
  co_return refusal;
}

// Decides, before any of a request's body is read, whether it is read at all: a request that
// its body cannot save (no valid admin token, a route that reads no body) is answered from its
// head, and a request whose body finds no room in the controller's body budget is answered 503.
// Either way the body is left unread and the connection closed: false. True when the body is
// to be read, with its room taken.
template <class Stream>
asio::awaitable<bool> admit_request_body(HttpConnection<Stream>& connection, IncomingRequest& incoming) {
  if (incoming.parser.is_done()) co_return true;
  std::optional<HttpResponse> refusal = co_await judge_head(connection, incoming);
  if (!refusal) {
    if (incoming.reserve_body(connection.ctx->bodies, connection.limits().body_limit)) co_return true;
    refusal = bodies_busy_answer();
  }
  const AnswerFraming framing = answer_framing(incoming.request());
  auto response = bridge_response(std::move(*refusal), framing.version, framing.head, false);
  co_await answer_and_close(connection.stream, connection.buffer, response, connection.limits(),
                            connection.deadline);
  co_return false;
}

// Reads what the head left of the request's body, answering "100 Continue" first to a client
// that waits for it. False when the connection is to end: the body could not be read; the peer
// has had its answer when it can read one.
template <class Stream>
asio::awaitable<bool> read_request_body(HttpConnection<Stream>& connection, IncomingRequest& incoming) {
  if (incoming.parser.is_done()) co_return true;
  const ServerLimits& limits = connection.limits();
  const unsigned version = incoming.request().version();
  if (expects_continue(incoming.request())) {
    http::response<http::empty_body> go_on{http::status::continue_, version};
    connection.deadline.arm(limits.request_body);
    auto [continue_ec, continue_size] = co_await http::async_write(connection.stream, go_on, kAwaitTuple);
    if (continue_ec) co_return false;
  }
  connection.deadline.arm(limits.request_body);
  auto [ec, body_size] = co_await http::async_read(connection.stream, connection.buffer, incoming.parser, kAwaitTuple);
  if (ec) {
    auto refusal = read_refusal(connection.deadline.reason(ec), ReadStage::Body, version);
    if (refusal) co_await answer_and_close(connection.stream, connection.buffer, *refusal, limits, connection.deadline);
    co_return false;
  }
  co_return true;
}

// Answers a request that has been read whole. Only the chosen handler's store part goes to the
// store's thread; a request that the connection can answer itself (public routes, a missing or
// wrong admin token, a refused body) never queues there, and the answer's text is written back
// here.
template <class Stream>
asio::awaitable<HttpResponse> answer_request(HttpConnection<Stream>& connection, IncomingRequest& incoming) {
  PreparedRequest prepared = http_prepare(connection.ctx->state, bridge_request(incoming.parser.release()));
  // A route may go to the store more than once (job creation signs here, between reading its
  // targets and writing the job); each store part queues on its own.
  while (!prepared.answer) {
    // Named before the co_await: GCC 12 destroys a capturing temporary of a co_await expression
    // twice.
    auto store_part = [work = std::move(prepared.store_work)] { return work.run_on_store(); };
    AnswerRenderer (*busy)() = [] { return AnswerRenderer(&store_busy_answer); };
    const AnswerRenderer render = co_await on_store<AnswerRenderer>(
        connection.ctx->store, connection.limits().store_requests_waiting_max, busy, connection.strand,
        std::move(store_part));
    prepared = render.step();
  }
  co_return std::move(*prepared.answer);
}

// Writes the answer. True when the connection then waits for another request: the client asked
// to keep it and the server is not stopping.
template <class Stream>
asio::awaitable<bool> write_answer(HttpConnection<Stream>& connection, HttpResponse& answer,
                                   const AnswerFraming& framing) {
  const bool keep = framing.wants_keep_alive && !connection.ctx->registry->stopping();
  auto response = bridge_response(std::move(answer), framing.version, framing.head, keep);
  co_await write_response(connection.stream, response, connection.deadline, connection.limits().request_body);
  co_return keep;
}

// Serves HTTP/1.1 requests on one connection until the peer or the server ends it.
template <class Stream>
asio::awaitable<void> serve_http(Stream stream, std::shared_ptr<const ServerContext> ctx, ConnectionPermit permit) {
  HttpConnection<Stream> connection(std::move(stream), std::move(ctx), std::move(permit));
  for (;;) {
    const bool arrived = co_await wait_for_request(connection);
    if (!arrived) break;
    IncomingRequest incoming(connection.limits());
    const bool head_read = co_await read_request_head(connection, incoming);
    if (!head_read) break;
    if (request_path(incoming.request().target()) == kAgentSocketPath) {
      const AgentPathEnd end = co_await serve_agent_socket_path(connection, incoming);
      if (end == AgentPathEnd::Upgraded) co_return;
      if (end == AgentPathEnd::CloseConnection) break;
      continue;
    }
    const bool admitted = co_await admit_request_body(connection, incoming);
    if (!admitted) break;
    const bool body_read = co_await read_request_body(connection, incoming);
    if (!body_read) break;
    const AnswerFraming framing = answer_framing(incoming.request());
    HttpResponse answer = co_await answer_request(connection, incoming);
    // The body and the texts made from it are gone with the answer's making.
    incoming.body_room.reset();
    const bool keep = co_await write_answer(connection, answer, framing);
    if (!keep) break;
  }
  connection.close();
}

}  // namespace tarnex_controller::net
