#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnex/controller/app_state.h"
#include "tarnex/controller/http_text.h"

// The bridge between the HTTP server and the controller's text router: the server hands over
// one request collected whole, in plain types, and gets back one response to send. Nothing here
// touches a socket.
namespace tarnex_controller {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// A request as the server received it. `target` is the request target as sent (origin form,
// or absolute form, which is reduced to path and query); `headers` in arrival order, one entry
// per value; `body` the raw bytes.
struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<HttpHeader> headers;
  std::string body;
};

// The response to send. `headers` holds every header but Content-Type; the server adds the
// content length itself and keeps or closes the connection by the rules of HTTP/1.1. A 204
// answer must be sent without a body and without a content length.
struct HttpResponse {
  std::uint16_t status = 500;
  std::string content_type;
  std::vector<HttpHeader> headers;
  std::string body;
  bool operator==(const HttpResponse&) const = default;
};

// The raw HTTP/1.1 text the router reads: request line, header lines (lower-case names, all
// values of one name together in order of first arrival, values with bytes other than tab and
// visible ASCII left out), a Content-Length line when the request had none, an empty line, and
// the body with invalid UTF-8 replaced by U+FFFD.
std::string raw_http_request_from_server(const HttpRequest& request);

// Reads a raw response text back: status (500 when unreadable or outside 100..999), header
// lines but Connection and Content-Length, body. Cannot fail.
HttpResponse server_response_from_raw(std::string_view raw);

struct PreparedRequest;

// The rendering of a request's answer from what its store work read, for the connection's
// thread: the answer's text and the response read back from it. A route that needs the store
// again renders its next store work instead (see step).
class AnswerRenderer {
 public:
  template <class Render>
    requires std::is_invocable_r_v<HttpResponse, Render&>
  AnswerRenderer(Render render)  // NOLINT(google-explicit-constructor): every plain renderer is one
      : step_(finished(std::function<HttpResponse()>(std::move(render)))) {}

  // A renderer that may give the next store work rather than the response.
  static AnswerRenderer stepping(std::function<PreparedRequest()> step);

  // The response, or the store work that comes next; for the connection's thread.
  PreparedRequest step() const;

 private:
  AnswerRenderer() = default;
  static std::function<PreparedRequest()> finished(std::function<HttpResponse()> render);

  std::function<PreparedRequest()> step_;
};

// The store work of a request that needs the store. It never fails.
class StoreWork {
 public:
  StoreWork() = default;
  explicit StoreWork(std::function<AnswerRenderer()> on_store) : on_store_(std::move(on_store)) {}

  explicit operator bool() const { return static_cast<bool>(on_store_); }

  // For the store's thread: the admin token's lookup when the cache did not know the token, and
  // the chosen handler's store part. What it returns writes the answer, without the store.
  AnswerRenderer run_on_store() const { return on_store_(); }

 private:
  std::function<AnswerRenderer()> on_store_;
};

// A request read, checked and routed without the store.
struct PreparedRequest {
  // The answer, when the request needs nothing from the store: public routes, requests
  // without a valid admin token, unknown API routes, request bodies refused by their checks,
  // and every request once the store lock is poisoned.
  std::optional<HttpResponse> answer;
  // Otherwise the work that answers it.
  StoreWork store_work;
  // The request carries the admin token, verified without the store: while it is served, its
  // connection holds its place.
  bool admin_verified = false;
};

// What a request that has been read whole needs no store for, on the connection's own thread:
// the raw text, the request line, the public routes, the admin token against the state's token
// cache, the choice of the route and the reading and checking of the request body. The store
// work that follows, if any, runs on the store's thread and each renderer it gives back on the
// connection's, until one gives the answer. Nothing here fails: a failure on the way is answered
// 500 with a JSON error body, and logged as "controller_request_failed".
PreparedRequest http_prepare(const ControllerAppState& state, const HttpRequest& request);

// What the head of a request decides while its body is still to come, on the connection's
// thread: the answer when the body cannot change it (no valid admin token, a route that reads no
// body, a poisoned store lock), so that the body is never read; else, when the admin token is
// one the cache does not know, the store's lookup of it, which answers the request when the
// token is refused. Neither: the body is read and the request routed as usual.
struct HeadVerdict {
  std::optional<HttpResponse> answer;
  // For the store's thread; none when the token is the admin token's.
  std::function<std::optional<HttpResponse>()> token_lookup;
  // The budget the body is read under when it is read.
  BodyReader body_reader = BodyReader::Admin;
  // The request carries the admin token, verified without the store (after token_lookup, when
  // there is one, a lookup that refuses nothing verifies it).
  bool admin_verified = false;
};
// `head` carries the request's method, target and headers; its body is not read.
HeadVerdict http_judge_head(const ControllerAppState& state, const HttpRequest& head);

}  // namespace tarnex_controller
