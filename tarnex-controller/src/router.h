#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "store_parts/target_sweep.h"
#include "session/session_bounds.h"
#include "tarnex/base/result.h"
#include "tarnex/controller/admin_tokens.h"
#include "tarnex/controller/config.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/controller/http_text.h"
#include "tarnex/controller/identity.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/sys/clock.h"

namespace tarnex_controller {

struct AgentSessionBounds;

// What the request line and the header lines alone decide, before the body is read: the answer
// when the body cannot change it (public routes, targets outside the API, a missing or refused
// admin token), else the bearer token's hash when the token cache did not know it and the store
// must decide. The one check of the admin token: decide_route makes it through here as well, so
// that a request judged on its head and the same request routed once its body is in cannot be
// judged apart. `raw_request` may end after its header lines.
struct HeadDecision {
  std::optional<std::string> answer;
  std::optional<std::string> unknown_token_hash;
  BodyReader body_reader = BodyReader::Admin;
  // The token cache knew the bearer token as the admin token's.
  bool admin_verified = false;
};
HeadDecision decide_head(std::string_view raw_request, const ControllerIdentity& identity,
                         const ControllerTransportSettings& settings, AdminTokenCache* tokens);

// The store's word on a bearer token's hash that the cache did not know, with the store locked by
// the caller: none when it is the admin token's, else the raw answer that refuses the request.
// With a cache, the stored hash joins it, so that later requests with that token pass without
// the store.
tarnex::Result<std::optional<std::string>, ControllerError> unknown_token_refusal(const std::string& hash,
                                                                                   tarnex_store::SqliteStore& store,
                                                                                   AdminTokenCache* tokens);

// The raw response text of an API route, or the failure that is answered 500.
using Routed = tarnex::Result<std::string, ControllerError>;

class ApiAnswer;

// The store work of an API route: the chosen handler's store part, run with the store locked.
// The request was read and checked before; the answer is written after, off the store's thread.
using ApiCall = std::function<ApiAnswer(tarnex_store::SqliteStore&)>;

// What the store work of an API route hands back, for the connection's thread: the writing of
// the answer from what the store work read. A route that needs the store twice hands back the
// work to do on the connection's thread in between (job creation signs its envelopes there),
// which gives either the answer or the route's next store part.
class ApiAnswer {
 public:
  using Step = std::variant<Routed, ApiCall>;

  ApiAnswer() = default;
  template <class Render>
    requires std::is_invocable_r_v<Routed, Render&>
  ApiAnswer(Render render)  // NOLINT(google-explicit-constructor): every route's render is one
      : step_([render = std::move(render)]() mutable { return Step(std::in_place_index<0>, render()); }) {}

  static ApiAnswer then(std::function<Step()> work) {
    ApiAnswer answer;
    answer.step_ = std::move(work);
    return answer;
  }

  // For the connection's thread.
  Step step() const { return step_(); }

 private:
  std::function<Step()> step_;
};

// What the router decided about one request before any store work: either the complete answer,
// or the call that answers it.
struct RouteDecision {
  std::optional<std::string> answer;
  ApiCall call;
  // The bearer token's hash when the token cache did not know it: the store decides whether
  // the call runs or the request is answered 401.
  std::optional<std::string> unknown_token_hash;
  // The token cache knew the bearer token as the admin token's.
  bool admin_verified = false;
};

// Everything about a request that needs no store, for the connection's own thread: the request
// line, the public routes, the admin token against `tokens` (none: every token is looked up),
// the choice of the route, and reading and checking the request's body (a body refused there
// is answered without the store). The time is read from `clock`, on the connection's thread for
// the checks and on the store's for the stamps. The call refers to `identity` and `clock`, which
// must outlive it. The job routes' sweep asks `session_open` on the store's thread (none: every
// delivered target counts as held by an open session). Enrollments and revocations keep the
// agent directory of `sessions` in step with the store, on the store's thread, when it is given,
// and a revocation ends the agent's open session.
RouteDecision decide_route(std::shared_ptr<const std::string> raw_request, const ControllerIdentity& identity,
                           const ControllerTransportSettings& settings, AdminTokenCache* tokens,
                           const tarnex_sys::Clock& clock, const SessionOpen& session_open = {},
                           AgentSessionBounds* sessions = nullptr);

// The store part of a decision that has a call, with the store locked by the caller: the token
// lookup when there is one (a hash it finds joins `tokens`), then the call. What it returns
// writes the answer and needs no store.
ApiAnswer run_route(const RouteDecision& decision, tarnex_store::SqliteStore& store, AdminTokenCache* tokens);

}  // namespace tarnex_controller
