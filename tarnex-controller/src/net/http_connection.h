#pragma once

// One HTTP connection and its phases, written once for both transports; http_plain.cpp and
// http_tls.cpp instantiate them (each instantiation is a heavy compile).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "net/agent_handover.h"
#include "net/asio_aliases.h"
#include "net/connection.h"
#include "net/http_messages.h"
#include "net/phase_deadline.h"
#include "net/store_await.h"

namespace tarnex_controller::net {

// Helpers take their arguments by reference: the caller's frame outlives the call, and
// temporaries in co_await expressions are best avoided with this compiler. A failed write means
// that the peer has gone (or stopped reading for the whole write time): the caller ends the
// connection then, and makes no more answers for it.
template <class Stream>
asio::awaitable<beast::error_code> write_response(Stream& stream, http::response<http::string_body>& response,
                                                  PhaseDeadline& deadline, std::chrono::milliseconds limit) {
  deadline.arm(limit);
  auto [ec, written] = co_await http::async_write(stream, response, kAwaitTuple);
  co_return ec;
}

// One HTTP connection as its phases share it, from its first request until it ends or becomes
// an agent session. It lives in serve_http's frame; the phases hold it by reference.
template <class Stream>
struct HttpConnection {
  HttpConnection(Stream transport, std::shared_ptr<const ServerContext> context, PlaceHold held)
      : place(std::move(held)),
        stream(std::move(transport)),
        ctx(std::move(context)),
        executor(stream.get_executor()),
        deadline(executor, [this] { close_socket(); }),
        buffer(read_buffer_max(ctx->limits)) {
    // A displacement or a graceful stop closes the socket; whatever was pending then fails.
    place->on_close([this] { close_socket(); });
  }
  ~HttpConnection() {
    deadline.stop();
    if (!place) return;
    place->on_close({});
    if (!upgraded) close_socket();
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }
  const ServerLimits& limits() const { return ctx->limits; }

  // Ends the connection once no request is left to answer.
  void close() {
    beast::error_code ignored;
    lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    close_socket();
  }
  void close_socket() {
    place->close_socket([this] { lowest().close(); });
  }

  // The request now being served carries a verified admin token: the connection holds its place
  // until the answer is written.
  void proven() {
    proven_request = true;
    place->holds();
  }
  // The controller waits on the peer: for the rest of a body, or for it to read an answer. A
  // verified request keeps its place meanwhile.
  void waits_on_peer() {
    if (!proven_request) place->waits(ConnectionPlace::Wait::OnPeer);
  }

  // First: given back only after the socket is closed.
  PlaceHold place;
  Stream stream;
  std::shared_ptr<const ServerContext> ctx;
  // The connection's executor: its worker thread's, where all of the connection's code runs.
  asio::any_io_executor executor;
  PhaseDeadline deadline;
  beast::flat_buffer buffer;
  bool first_request = true;
  bool proven_request = false;
  // The stream has gone to an agent session (or to its failed upgrade, which closed it).
  bool upgraded = false;
};

// Whether the peer has reset the connection: nothing more can reach it. Asked on the
// connection's own thread, without waiting, through the place that owns the descriptor.
template <class Stream>
bool peer_reset(HttpConnection<Stream>& connection) {
  const std::optional<short> events = connection.place->poll_now(0);
  return !events || (*events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Answers and closes a connection whose request is left partly unread (its body, or the rest of
// a head that was refused). The answer is made: from here on the connection is the peer's wait.
// Writing it is, unless the request carries a verified admin token; draining what the peer still
// sends is, whatever it proved. The unread bytes are drained for a moment: closing with data still
// in the receive buffer resets the connection, and the client would lose the answer.
template <class Stream>
asio::awaitable<void> answer_and_close(HttpConnection<Stream>& connection,
                                       http::response<http::string_body>& response) {
  const ServerLimits& limits = connection.limits();
  response.keep_alive(false);
  connection.waits_on_peer();
  const beast::error_code failed =
      co_await write_response(connection.stream, response, connection.deadline, limits.request_body);
  if (failed) co_return;
  connection.place->waits(ConnectionPlace::Wait::OnPeer);
  beast::error_code ignored;
  connection.lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  connection.deadline.arm(std::min<std::chrono::milliseconds>(limits.request_body, std::chrono::seconds(2)));
  beast::flat_buffer& buffer = connection.buffer;
  const std::size_t step = std::min<std::size_t>(64 * 1024, buffer.max_size());
  for (std::size_t drained = 0; drained < 2 * limits.body_limit + limits.header_limit;) {
    buffer.clear();
    auto [ec, n] = co_await connection.lowest().async_read_some(buffer.prepare(step), kAwaitTuple);
    if (ec) break;
    drained += n;
  }
}

// Waits until the next request's first bytes are in the buffer: at once when an earlier read
// brought them already, else for as long as a first request or an idle keep-alive connection
// may take. False when the connection is to end instead: the peer went away or stayed silent,
// or the server is stopping.
template <class Stream>
asio::awaitable<bool> wait_for_request(HttpConnection<Stream>& connection) {
  // Whatever the last request proved, the next one has proven nothing yet: from now on the
  // connection may give way again, judged by how long it keeps the controller waiting for it. A
  // first request is judged from the accept (or the TLS handshake), when the wait for it began.
  connection.proven_request = false;
  const bool ahead = connection.buffer.size() != 0;
  if (!connection.first_request) {
    connection.place->waits(ahead ? ConnectionPlace::Wait::OnPeer : ConnectionPlace::Wait::ForInput);
  }
  // Requests sent ahead are answered only while their client can still take the answers.
  if (ahead && peer_reset(connection)) co_return false;
  if (!ahead) {
    // Asked after the mark: a stop that began before it is seen here, one that begins after it
    // finds the connection waiting and closes it.
    if (connection.place->stopping()) co_return false;
    const ServerLimits& limits = connection.limits();
    connection.deadline.arm(connection.first_request ? limits.request_head : limits.keep_alive_idle);
    auto [ec, n] = co_await connection.stream.async_read_some(connection.buffer.prepare(4096), kAwaitTuple);
    if (ec) co_return false;
    connection.buffer.commit(n);
    // The rest of the head is the peer's to send; the first bytes of a head are no progress that
    // restarts its waiting time, the whole head is.
    connection.place->goes_on();
  }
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
    if (refusal) co_await answer_and_close(connection, *refusal);
    co_return false;
  }
  if (unsupported_transfer_encoding(incoming.request())) {
    auto refusal = plain_response(http::status::bad_request, "unsupported transfer encoding",
                                  incoming.request().version(), false);
    co_await answer_and_close(connection, refusal);
    co_return false;
  }
  incoming.count_chunk_overhead(connection.buffer, limits.header_limit - std::min(head_size, limits.header_limit));
  // The request has arrived: the connection holds its place while the controller works for it,
  // and is judged again once the controller waits on the peer.
  connection.place->holds();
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
    connection.deadline.stop();
    connection.upgraded = true;
    const Request upgrade = incoming.parser.release();
    co_await upgrade_to_agent_session(connection.stream, upgrade, connection.ctx, connection.place);
    co_return AgentPathEnd::Upgraded;
  }
  const ServerLimits& limits = connection.limits();
  if (!incoming.parser.is_done()) {
    co_await answer_and_close(connection, *refusal);
    co_return AgentPathEnd::CloseConnection;
  }
  if (request.method() == http::verb::head) refusal->body().clear();
  const bool keep = request.keep_alive() && !connection.place->stopping();
  refusal->keep_alive(keep);
  connection.waits_on_peer();
  const beast::error_code failed =
      co_await write_response(connection.stream, *refusal, connection.deadline, limits.request_body);
  co_return keep && !failed ? AgentPathEnd::KeepConnection : AgentPathEnd::CloseConnection;
}

// The head's verdict on a request whose body is still to come: its answer when it is refused
// from the head, after the store's lookup of an admin token the cache did not know; none when
// its body is to be read, under the budget `reader` is set to.
template <class Stream>
asio::awaitable<std::optional<HttpResponse>> judge_head(HttpConnection<Stream>& connection,
                                                        IncomingRequest& incoming, BodyReader& reader) {
  HeadVerdict verdict = http_judge_head(connection.ctx->state, bridge_head(incoming.request()));
  reader = verdict.body_reader;
  if (verdict.admin_verified) connection.proven();
  if (verdict.answer || !verdict.token_lookup) co_return std::move(verdict.answer);
  // Named before the co_await: GCC 12 destroys a capturing temporary of a co_await expression
  // twice.
  auto lookup = [work = std::move(verdict.token_lookup)] { return work(); };
  std::optional<HttpResponse> (*busy)() = [] { return std::optional<HttpResponse>(store_busy_answer()); };
  std::optional<HttpResponse> refusal = co_await on_store<std::optional<HttpResponse>>(
      connection.ctx->store_executor, connection.limits().store_requests_waiting_max, busy, connection.executor,
      std::move(lookup));
  if (!refusal) connection.proven();
  co_return refusal;
}

// Answers a request whose body is left unread, and closes its connection.
template <class Stream>
asio::awaitable<void> refuse_body(HttpConnection<Stream>& connection, IncomingRequest& incoming,
                                  HttpResponse& refusal) {
  const AnswerFraming framing = answer_framing(incoming.request());
  auto response = bridge_response(std::move(refusal), framing.version, framing.head, false);
  co_await answer_and_close(connection, response);
}

// Decides, before any of a request's body is read, whether it is read at all: a request that
// its body cannot save (no valid admin token, a route that reads no body) is answered from its
// head, and so is a request whose body finds no room in its body budget (503) or is longer
// than a public route reads (413). Either way the body is left unread and the connection
// closed: false. True when the body is to be read.
template <class Stream>
asio::awaitable<bool> admit_request_body(HttpConnection<Stream>& connection, IncomingRequest& incoming) {
  if (incoming.parser.is_done()) co_return true;
  BodyReader reader = BodyReader::Admin;
  std::optional<HttpResponse> refusal = co_await judge_head(connection, incoming, reader);
  if (!refusal) {
    refusal = incoming.admit_body(reader, *connection.ctx, peer_address_group(connection.lowest().socket()));
  }
  if (!refusal) co_return true;
  co_await refuse_body(connection, incoming, *refusal);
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
  connection.waits_on_peer();
  if (expects_continue(incoming.request())) {
    http::response<http::empty_body> go_on{http::status::continue_, version};
    connection.deadline.arm(limits.request_body);
    auto [continue_ec, continue_size] = co_await http::async_write(connection.stream, go_on, kAwaitTuple);
    if (continue_ec) co_return false;
  }
  connection.deadline.arm(incoming.body_time(limits));
  beast::error_code ec;
  if (incoming.body_reader == BodyReader::Admin) {
    std::tie(ec, std::ignore) =
        co_await http::async_read(connection.stream, connection.buffer, incoming.parser, kAwaitTuple);
  }
  // A public body takes room in its budget as it arrives, never for what is only announced.
  while (incoming.body_reader == BodyReader::Public && !ec && !incoming.parser.is_done()) {
    std::tie(ec, std::ignore) =
        co_await http::async_read_some(connection.stream, connection.buffer, incoming.parser, kAwaitTuple);
    if (!ec && !incoming.count_arrived()) {
      HttpResponse busy = bodies_busy_answer();
      co_await refuse_body(connection, incoming, busy);
      co_return false;
    }
  }
  if (ec) {
    auto refusal = read_refusal(connection.deadline.reason(ec), ReadStage::Body, version);
    if (refusal) co_await answer_and_close(connection, *refusal);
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
  // The whole request has arrived: the controller works for it now.
  connection.place->holds();
  PreparedRequest prepared = http_prepare(connection.ctx->state, bridge_request(incoming.parser.release()));
  if (prepared.admin_verified) connection.proven();
  // A route may go to the store more than once (job creation signs here, between reading its
  // targets and writing the job); each store part queues on its own.
  while (!prepared.answer) {
    // Named before the co_await: GCC 12 destroys a capturing temporary of a co_await expression
    // twice.
    auto store_part = [work = std::move(prepared.store_work)] { return work.run_on_store(); };
    AnswerRenderer (*busy)() = [] { return AnswerRenderer(&store_busy_answer); };
    const AnswerRenderer render = co_await on_store<AnswerRenderer>(
        connection.ctx->store_executor, connection.limits().store_requests_waiting_max, busy, connection.executor,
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
  const bool keep = framing.wants_keep_alive && !connection.place->stopping();
  auto response = bridge_response(std::move(answer), framing.version, framing.head, keep);
  connection.waits_on_peer();
  const beast::error_code failed =
      co_await write_response(connection.stream, response, connection.deadline, connection.limits().request_body);
  co_return keep && !failed;
}

// Serves HTTP/1.1 requests on one connection until the peer or the server ends it.
template <class Stream>
asio::awaitable<void> serve_http(Stream stream, std::shared_ptr<const ServerContext> ctx, PlaceHold place) {
  HttpConnection<Stream> connection(std::move(stream), std::move(ctx), std::move(place));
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
