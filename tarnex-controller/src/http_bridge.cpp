#include "tarnex/controller/http_bridge.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "router.h"
#include "session/session_bounds.h"
#include "tarnex/base/text.h"
#include "tarnex/controller/http_text.h"
#include "tarnex/core/bounded_log.h"

namespace tarnex_controller {

namespace {

using tarnex_base::text::iequals_ascii;
using tarnex_base::text::kAsciiBlanks;
using tarnex_base::text::lower_ascii;
using tarnex_base::text::trim_ascii_blanks;

bool is_sendable_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// The second blank-separated piece of the status line as a status code; 500 when unreadable.
std::uint16_t parse_status(std::string_view line) {
  const std::size_t first_end = line.find_first_of(kAsciiBlanks);
  if (first_end == std::string_view::npos) return 500;
  const std::size_t start = line.find_first_not_of(kAsciiBlanks, first_end);
  if (start == std::string_view::npos) return 500;
  std::string_view piece = line.substr(start);
  piece = piece.substr(0, piece.find_first_of(kAsciiBlanks));
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::uint16_t status = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), status);
  if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return 500;
  return status >= 100 && status <= 999 ? status : std::uint16_t{500};
}

// The positions of `names` sorted by name, equal names in their order of arrival. A sort rather
// than a hash table: the names are a peer's, who could choose them to collide in a hash.
std::vector<std::size_t> sorted_by_name(const std::vector<std::string>& names) {
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}

// The positions of `names` with every name's positions together, in their order of arrival, and
// the names in the order of their first arrival. Costs a sort of the names, not a search of
// every name for every other, so that a head of many names costs what its bytes do.
std::vector<std::size_t> grouped_by_name(const std::vector<std::string>& names) {
  const std::vector<std::size_t> sorted = sorted_by_name(names);
  // For the first arrival of each name, where its run in `sorted` begins and ends.
  std::vector<std::pair<std::size_t, std::size_t>> run_of(names.size(), {0, 0});
  for (std::size_t begin = 0; begin < sorted.size();) {
    std::size_t end = begin + 1;
    while (end < sorted.size() && names[sorted[end]] == names[sorted[begin]]) ++end;
    run_of[sorted[begin]] = {begin, end};
    begin = end;
  }
  std::vector<std::size_t> grouped;
  grouped.reserve(names.size());
  for (const auto& [begin, end] : run_of) {
    for (std::size_t k = begin; k < end; ++k) grouped.push_back(sorted[k]);
  }
  return grouped;
}

// Sets the response's headers from `lines` in order: each replaces every earlier value of its
// name (compared without regard to case), so a name keeps only its last value, at the place of
// that last setting; a content type replaces the preset one.
void set_headers(HttpResponse& out, std::vector<HttpHeader> lines) {
  std::vector<std::string> names;
  names.reserve(lines.size());
  for (const HttpHeader& line : lines) names.push_back(lower_ascii(line.name));
  const std::vector<std::size_t> sorted = sorted_by_name(names);
  std::vector<bool> last(lines.size(), false);
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    if (k + 1 == sorted.size() || names[sorted[k + 1]] != names[sorted[k]]) last[sorted[k]] = true;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!last[i]) continue;
    if (names[i] == "content-type") {
      out.content_type = std::move(lines[i].value);
    } else {
      out.headers.push_back(std::move(lines[i]));
    }
  }
}

// A store part of a request, on the store's thread: `part` with the store locked. A handler
// entry point: an exception from below ends here, after it has unwound through the store lock and
// marked it poisoned; this request and every later one get the 500 answer.
template <class Part>
ApiAnswer run_locked(const ControllerAppState& state, Part part) {
  try {
    auto answer = state.store->with_locked(part);
    if (answer) return std::move(*answer);
    return [error = std::move(answer).error()] { return Routed(tarnex::Err(error)); };
  } catch (...) {
    return [] { return Routed(tarnex::Err(store_lock_poisoned())); };
  }
}

HttpResponse failure_answer(const ControllerError& error) {
  const std::string message = error.message();
  tarnex_core::logging::warn_bounded("tarnex_controller", "controller_request_failed", {{"error", message}});
  return server_response_from_raw(response(500, "application/json", error_body(message)));
}

// The store's lookup of a bearer token that the cache did not know, on the store's thread: none
// when it is the admin token's, else the answer that refuses the request.
std::optional<HttpResponse> token_lookup_answer(const ControllerAppState& state, const std::string& hash) {
  tarnex::Result<std::optional<std::string>, ControllerError> refusal = tarnex::Err(store_lock_poisoned());
  // As in run_locked: an exception from below has unwound through the lock and poisoned it.
  try {
    refusal = state.store->with_locked([&](tarnex_store::SqliteStore& store) {
      return unknown_token_refusal(hash, store, state.admin_tokens.get());
    });
  } catch (...) {
  }
  if (!refusal) return failure_answer(refusal.error());
  if (!*refusal) return std::nullopt;
  return server_response_from_raw(**refusal);
}

HttpResponse routed_answer(const tarnex::Result<std::string, ControllerError>& routed) {
  return routed ? server_response_from_raw(*routed) : failure_answer(routed.error());
}

// What the connection's thread makes of a store part's answer: the response, or the route's
// next store part.
PreparedRequest next_step(const ControllerAppState& state, const ApiAnswer& answer) {
  ApiAnswer::Step step = answer.step();
  if (auto* routed = std::get_if<0>(&step)) return PreparedRequest{routed_answer(*routed), {}};
  return PreparedRequest{std::nullopt, StoreWork([state, call = std::get<1>(std::move(step))]() {
                           ApiAnswer next = run_locked(state, call);
                           return AnswerRenderer::stepping([state, next] { return next_step(state, next); });
                         })};
}

}  // namespace

std::string raw_http_request_from_server(const HttpRequest& request) {
  std::size_t head_size = 128 + request.target.size();
  for (const auto& header : request.headers) head_size += header.name.size() + header.value.size() + 4;
  std::string raw;
  raw.reserve(head_size + request.body.size());
  raw += request.method;
  raw += ' ';
  raw += origin_form(request.target);
  raw += " HTTP/1.1\r\n";

  // All values of one name together, names in the order of their first arrival.
  std::vector<std::string> names;
  names.reserve(request.headers.size());
  bool has_length = false;
  for (const auto& header : request.headers) {
    names.push_back(lower_ascii(header.name));
    if (names.back() == "content-length") has_length = true;
  }
  for (const std::size_t i : grouped_by_name(names)) {
    const HttpHeader& header = request.headers[i];
    if (!is_sendable_value(header.value)) continue;
    raw += names[i];
    raw += ": ";
    raw += header.value;
    raw += "\r\n";
  }
  if (!has_length) {
    raw += "Content-Length: ";
    raw += std::to_string(request.body.size());
    raw += "\r\n";
  }
  raw += "\r\n";
  if (tarnex_base::text::is_valid_utf8(request.body)) {
    raw += request.body;
  } else {
    raw += tarnex_base::text::repair_utf8(request.body);
  }
  return raw;
}

HttpResponse server_response_from_raw(std::string_view raw) {
  const std::size_t split = raw.find("\r\n\r\n");
  const std::string_view head = split == std::string_view::npos ? raw : raw.substr(0, split);
  HttpResponse out;
  if (split != std::string_view::npos) out.body = std::string(raw.substr(split + 4));
  out.content_type = "text/plain; charset=utf-8";

  bool first = true;
  std::vector<HttpHeader> lines;
  std::size_t start = 0;
  while (start <= head.size()) {
    const std::size_t end = std::min(head.find('\n', start), head.size());
    std::string_view line = head.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      out.status = parse_status(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view raw_name = line.substr(0, colon);
    if (iequals_ascii(raw_name, "connection") || iequals_ascii(raw_name, "content-length")) continue;
    const std::string_view name = trim_ascii_blanks(raw_name);
    const std::string_view value = trim_ascii_blanks(line.substr(colon + 1));
    if (!is_header_name(name) || !is_header_value(value)) continue;
    lines.push_back(HttpHeader{std::string(name), std::string(value)});
  }
  set_headers(out, std::move(lines));
  if (first) out.status = 500;
  return out;
}

PreparedRequest http_prepare(const ControllerAppState& state, const HttpRequest& request) {
  // Once the lock is poisoned every request fails as the store lock would make it fail; the
  // store is not asked.
  if (state.store->poisoned()) return PreparedRequest{failure_answer(store_lock_poisoned()), {}};
  auto raw = std::make_shared<const std::string>(raw_http_request_from_server(request));
  SessionOpen session_open = [sessions = state.sessions](std::string_view agent_id, std::string_view job_id) {
    return !sessions || sessions->open.holds_target(agent_id, job_id);
  };
  auto decision = std::make_shared<const RouteDecision>(decide_route(
      std::move(raw), *state.identity, *state.settings, state.admin_tokens.get(), *state.clock, session_open,
      state.sessions.get()));
  if (decision->answer) {
    return PreparedRequest{server_response_from_raw(*decision->answer), {}, decision->admin_verified};
  }
  return PreparedRequest{std::nullopt, StoreWork([state, decision]() {
                           ApiAnswer answer = run_locked(state, [&](tarnex_store::SqliteStore& store) {
                             return run_route(*decision, store, state.admin_tokens.get());
                           });
                           return AnswerRenderer::stepping([state, answer] { return next_step(state, answer); });
                         }),
                         decision->admin_verified};
}

HeadVerdict http_judge_head(const ControllerAppState& state, const HttpRequest& head) {
  if (state.store->poisoned()) return HeadVerdict{failure_answer(store_lock_poisoned()), {}};
  HeadDecision decided = decide_head(raw_http_request_from_server(head), *state.identity, *state.settings,
                                     state.admin_tokens.get());
  if (decided.answer) return HeadVerdict{server_response_from_raw(*decided.answer), {}};
  if (!decided.unknown_token_hash) return HeadVerdict{std::nullopt, {}, decided.body_reader, decided.admin_verified};
  return HeadVerdict{std::nullopt,
                     [state, hash = std::move(*decided.unknown_token_hash)] { return token_lookup_answer(state, hash); },
                     decided.body_reader, false};
}

AnswerRenderer AnswerRenderer::stepping(std::function<PreparedRequest()> step) {
  AnswerRenderer renderer;
  renderer.step_ = std::move(step);
  return renderer;
}

std::function<PreparedRequest()> AnswerRenderer::finished(std::function<HttpResponse()> render) {
  return [render = std::move(render)] { return PreparedRequest{render(), {}}; };
}

PreparedRequest AnswerRenderer::step() const { return step_(); }

}  // namespace tarnex_controller
