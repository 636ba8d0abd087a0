#pragma once

// A request answered on the caller's thread by the steps the server takes for it, in the
// server's order and nothing else: the head's verdict while a body is still to come (with the
// store's lookup of an admin token the cache does not know), then the request read whole, then
// each store part and the rendering that follows it until one gives the answer. The server runs
// the store parts on the store's thread and the rest on the connection's; here one thread runs
// them all, one after the other, so what a test sees is what a client of the server gets from
// the same state. Used by the controller's tests, its HTTP fuzz target and its benches.

#include <optional>
#include <string_view>
#include <utility>

#include "tarnex/base/text.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/http_bridge.h"

namespace tarnex_controller::testing {

// Whether the server's parser still waits for a body once the head is read: the request carries
// body bytes, a transfer coding, or a content length other than zero.
inline bool body_to_come(const HttpRequest& request) {
  if (!request.body.empty()) return true;
  for (const HttpHeader& header : request.headers) {
    if (tarnex_base::text::iequals_ascii(header.name, "transfer-encoding")) return true;
    if (tarnex_base::text::iequals_ascii(header.name, "content-length") &&
        tarnex_base::text::trim_ascii_blanks(header.value) != "0") {
      return true;
    }
  }
  return false;
}

// Runs a prepared request's store parts and the renderings they give back until the answer.
inline HttpResponse finish_on_this_thread(PreparedRequest prepared) {
  while (!prepared.answer) prepared = prepared.store_work.run_on_store().step();
  return std::move(*prepared.answer);
}

inline HttpResponse answer_on_this_thread(const ControllerAppState& state, const HttpRequest& request) {
  if (body_to_come(request)) {
    HeadVerdict verdict = http_judge_head(state, HttpRequest{request.method, request.target, request.headers, {}});
    if (verdict.answer) return std::move(*verdict.answer);
    if (verdict.token_lookup) {
      std::optional<HttpResponse> refusal = verdict.token_lookup();
      if (refusal) return std::move(*refusal);
    }
  }
  return finish_on_this_thread(http_prepare(state, request));
}

}  // namespace tarnex_controller::testing
