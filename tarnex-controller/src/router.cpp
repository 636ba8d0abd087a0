#include "tarnex/controller/router.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "tarnex/application/enrollment_token_use_cases.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/admin_assets.h"
#include "tarnex/controller/agent_views.h"
#include "tarnex/controller/handlers/agents.h"
#include "tarnex/controller/handlers/jobs.h"
#include "tarnex/controller/handlers/tokens.h"
#include "tarnex/controller/helpers.h"
#include "tarnex/controller/http_bridge.h"

namespace tarnex_controller {

namespace {

using tarnex_store::StoreError;
using Routed = tarnex::Result<std::string, ControllerError>;

constexpr std::string_view kJson = "application/json";

std::string json_answer(std::uint16_t status, std::string_view text) {
  std::string body;
  body.reserve(text.size() + 1);
  body += text;
  body += '\n';
  return response(status, kJson, body);
}

std::string message_answer(std::uint16_t status, std::string_view text) {
  return response(status, kJson, error_body(text));
}

std::string not_found() { return response(404, kJson, "{\"error\":\"not_found\"}\n"); }
std::string unauthorized() { return response(401, kJson, "{\"error\":\"unauthorized\"}\n"); }

// 200 with the text, or the given fixed answer when the handler had nothing.
std::string optional_answer(const std::optional<std::string>& text, std::string (*none)()) {
  return text ? json_answer(200, *text) : none();
}

std::string no_data() { return json_answer(200, "null"); }

struct RequestLine {
  std::string_view method;
  std::string_view target;
};

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view next_piece(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && is_blank_char(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_blank_char(line[end])) ++end;
  const std::string_view piece = line.substr(start, end - start);
  line.remove_prefix(end);
  return piece;
}

RequestLine request_line(std::string_view raw) {
  std::string_view line = raw.substr(0, raw.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  RequestLine out;
  out.method = next_piece(line);
  out.target = next_piece(line);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_blank_char(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank_char(text.back())) text.remove_suffix(1);
  return text;
}

// The token of the first authorization header line with a "Bearer " value; none when no line
// has one. Only the header section counts: a body line that looks like a header does not.
std::optional<std::string_view> bearer_token(std::string_view raw) {
  std::size_t start = raw.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    const std::size_t end = raw.find('\n', start);
    std::string_view line = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    start = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !iequals_ascii(line.substr(0, colon), "authorization")) continue;
    const std::string_view value = trim_spaces(line.substr(colon + 1));
    if (value.starts_with("Bearer ")) return value.substr(7);
  }
  return std::nullopt;
}

// The path parameter between a prefix and a suffix: the prefix is removed repeatedly from the
// start, then the suffix repeatedly from the end, then every trailing "/".
std::string_view path_parameter(std::string_view target, std::string_view prefix, std::string_view suffix) {
  while (!prefix.empty() && target.starts_with(prefix)) target.remove_prefix(prefix.size());
  while (!suffix.empty() && target.ends_with(suffix)) target.remove_suffix(suffix.size());
  while (target.ends_with('/')) target.remove_suffix(1);
  return target;
}

std::string_view prefix_parameter(std::string_view target, std::string_view prefix) {
  while (target.starts_with(prefix)) target.remove_prefix(prefix.size());
  return target;
}

bool has(std::string_view target, std::string_view prefix, std::string_view suffix) {
  return target.starts_with(prefix) && target.ends_with(suffix);
}

std::optional<std::string> public_route(std::string_view target, const ControllerIdentity& identity,
                                        const ControllerTransportSettings& settings) {
  if (target == "/healthz") return json_answer(200, "{\"status\":\"ok\"}");
  if (target == "/favicon.ico") return response(204, "image/x-icon", "");
  if (target == "/api/controller/identity") {
    return json_answer(200, write_api_record(controller_identity_response(identity, settings)));
  }
  if (target.starts_with("/admin")) {
    const auto asset = find_admin_asset(target.substr(0, target.find('?')));
    return asset ? response(200, asset->content_type, asset->body) : not_found();
  }
  return std::nullopt;
}

// Enrollment answers its store errors by kind and a client's bad input with 400.
Routed enroll_answer(tarnex::Result<std::string, ControllerError> outcome) {
  if (outcome) return json_answer(201, *outcome);
  const ControllerError& error = outcome.error();
  if (error.kind() == ControllerError::Kind::Json) return message_answer(400, error.text());
  if (error.kind() == ControllerError::Kind::Store) {
    const StoreError& store_error = *error.store_error();
    switch (store_error.kind()) {
      case StoreError::Kind::DuplicateAgent:
        return response(409, kJson, "{\"error\":\"duplicate_agent\"}\n");
      case StoreError::Kind::ConstraintViolation:
        return response(409, kJson, "{\"error\":\"duplicate_or_constraint_violation\"}\n");
      case StoreError::Kind::NotFound:
        return response(401, kJson, "{\"error\":\"invalid_enrollment_token\"}\n");
      case StoreError::Kind::Domain:
        return message_answer(400, store_error.text());
      case StoreError::Kind::Sqlite:
        break;
    }
  }
  return tarnex::Err(std::move(outcome).error());
}

enum class JsonRefusal { BadRequest, ServerError };

// A store domain error answers 400; so does a JSON error where the route says so.
Routed agent_change_answer(tarnex::Result<std::optional<std::string>, ControllerError> outcome, JsonRefusal json) {
  if (outcome) return optional_answer(*outcome, not_found);
  const ControllerError& error = outcome.error();
  if (error.kind() == ControllerError::Kind::Store && error.store_error()->kind() == StoreError::Kind::Domain) {
    return message_answer(400, error.store_error()->text());
  }
  if (json == JsonRefusal::BadRequest && error.kind() == ControllerError::Kind::Json) {
    return message_answer(400, error.text());
  }
  return tarnex::Err(std::move(outcome).error());
}

Routed job_answer(tarnex::Result<std::string, JobRequestError> outcome) {
  if (outcome) return json_answer(201, *outcome);
  const JobRequestError& error = outcome.error();
  switch (error.kind()) {
    case JobRequestError::Kind::BadRequest:
      return message_answer(400, error.text());
    case JobRequestError::Kind::Conflict:
      return message_answer(409, error.text());
    case JobRequestError::Kind::Controller:
      break;
  }
  return tarnex::Err(error.controller_error());
}

Routed token_answer(tarnex::Result<std::string, ControllerError> outcome) {
  if (outcome) return json_answer(201, *outcome);
  if (outcome.error().kind() == ControllerError::Kind::Json) return message_answer(400, outcome.error().text());
  return tarnex::Err(std::move(outcome).error());
}

Routed ok(tarnex::Result<std::string, ControllerError> outcome) {
  if (!outcome) return tarnex::Err(std::move(outcome).error());
  return json_answer(200, *outcome);
}

Routed ok_or_null(tarnex::Result<std::optional<std::string>, ControllerError> outcome) {
  if (!outcome) return tarnex::Err(std::move(outcome).error());
  return optional_answer(*outcome, no_data);
}

// A route's answer when it needs nothing from the store, or the call that answers it. Calls
// hold views into the raw request text: whoever keeps a call keeps that text alive with it.
using Choice = std::variant<std::string, ApiCall>;
using tarnex_store::SqliteStore;

template <class F>
Choice call(F fn) {
  return Choice(std::in_place_type<ApiCall>, std::move(fn));
}

Choice get_route(std::string_view target) {
  if (target == "/api/jobs") return call([](SqliteStore& store) { return ok(list_jobs(store)); });
  if (has(target, "/api/jobs/", "/output")) {
    const std::string_view id = path_parameter(target, "/api/jobs/", "/output");
    return call([id](SqliteStore& store) { return ok(list_job_output(id, store)); });
  }
  if (target == "/api/audit") return call([](SqliteStore& store) { return ok(list_audit_events(store)); });
  if (target == "/api/agents") return call([](SqliteStore& store) { return ok(list_agents(store)); });
  if (has(target, "/api/agents/", "/facts/latest")) {
    const std::string_view id = path_parameter(target, "/api/agents/", "/facts/latest");
    return call([id](SqliteStore& store) { return ok_or_null(latest_facts(id, store)); });
  }
  if (has(target, "/api/agents/", "/metrics/latest")) {
    const std::string_view id = path_parameter(target, "/api/agents/", "/metrics/latest");
    return call([id](SqliteStore& store) { return ok_or_null(latest_metrics(id, store)); });
  }
  if (has(target, "/api/agents/", "/drift/latest")) {
    const std::string_view id = path_parameter(target, "/api/agents/", "/drift/latest");
    return call([id](SqliteStore& store) { return ok_or_null(latest_drift_report(id, store)); });
  }
  // Keeps the WebSocket path from being read as an agent id.
  if (target == "/api/agents/ws") return not_found();
  if (target.starts_with("/api/agents/")) {
    const std::string_view id = prefix_parameter(target, "/api/agents/");
    return call([id](SqliteStore& store) -> Routed {
      auto found = get_agent(id, store);
      if (!found) return tarnex::Err(std::move(found).error());
      return optional_answer(*found, not_found);
    });
  }
  if (target == "/api/enrollment-tokens") {
    return call([](SqliteStore& store) -> Routed {
      auto joined = list_enrollment_tokens(store);
      if (!joined) return tarnex::Err(std::move(joined).error());
      return json_answer(200, "[" + *joined + "]");
    });
  }
  return not_found();
}

Choice post_route(std::string_view target, std::string_view body, const ControllerIdentity& identity) {
  const ControllerIdentity* id = &identity;
  if (target == "/api/jobs/command") {
    return call(
        [body, id](SqliteStore& store) { return job_answer(create_command_job(body, store, id->private_key)); });
  }
  if (target == "/api/jobs/runbook") {
    return call(
        [body, id](SqliteStore& store) { return job_answer(create_runbook_job(body, store, id->private_key)); });
  }
  if (target == "/api/agents/enroll") {
    return call([body, id](SqliteStore& store) { return enroll_answer(enroll_agent(body, store, *id)); });
  }
  if (target == "/api/jobs/drift-check") {
    return call(
        [body, id](SqliteStore& store) { return job_answer(create_drift_check_job(body, store, id->private_key)); });
  }
  if (target == "/api/enrollment-tokens") {
    return call([body](SqliteStore& store) { return token_answer(create_enrollment_token(body, store)); });
  }
  if (has(target, "/api/agents/", "/revoke-key")) {
    const std::string_view agent = path_parameter(target, "/api/agents/", "/revoke-key");
    return call([agent](SqliteStore& store) {
      return agent_change_answer(revoke_agent_key(agent, store), JsonRefusal::ServerError);
    });
  }
  return not_found();
}

Routed delete_token(std::string_view target, SqliteStore& store) {
  tarnex_application::RevokeEnrollmentTokenInput input{std::string(prefix_parameter(target, "/api/enrollment-tokens/")),
                                                       tarnex_base::time::Clock::now()};
  auto revoked = tarnex_application::RevokeEnrollmentToken::execute<StoreError, StoreError>(store, store, input);
  if (!revoked) {
    return tarnex::Err(std::visit([](const StoreError& e) { return ControllerError::store(e); }, revoked.error().variant()));
  }
  return *revoked ? response(204, kJson, "") : not_found();
}

Choice api_route(const RequestLine& line, std::string_view raw, const ControllerIdentity& identity) {
  const std::string_view target = line.target;
  if (line.method == "GET") return get_route(target);
  if (line.method == "POST") return post_route(target, request_body(raw), identity);
  if (line.method == "PATCH" && has(target, "/api/agents/", "/labels")) {
    const std::string_view agent = path_parameter(target, "/api/agents/", "/labels");
    const std::string_view body = request_body(raw);
    return call([agent, body](SqliteStore& store) {
      return agent_change_answer(update_agent_labels(agent, body, store), JsonRefusal::BadRequest);
    });
  }
  if (line.method == "DELETE" && target.starts_with("/api/enrollment-tokens/")) {
    return call([target](SqliteStore& store) { return delete_token(target, store); });
  }
  return not_found();
}

RouteDecision answered(std::string text) {
  RouteDecision decision;
  decision.answer = std::move(text);
  return decision;
}

// Whether the hash is the stored admin token's. With a cache, the lookup reads the stored hash
// into it, so that every later request with that token is let through without the store.
tarnex::Result<bool, ControllerError> stored_admin_token(const std::string& hash, SqliteStore& store,
                                                         AdminTokenCache* tokens) {
  const auto from_store = [](StoreError error) { return ControllerError::store(std::move(error)); };
  if (tokens == nullptr) return TARNEX_TRY_MAP(store.verify_admin_token_hash(hash), from_store);
  auto stored = TARNEX_TRY_MAP(store.admin_token_hash(), from_store);
  if (stored) tokens->add(std::move(*stored));
  return tokens->knows(hash);
}

}  // namespace

std::optional<std::string> public_answer(std::string_view raw_request, const ControllerIdentity& identity,
                                         const ControllerTransportSettings& settings) {
  const RequestLine line = request_line(raw_request);
  if (line.method != "GET") return std::nullopt;
  return public_route(line.target, identity, settings);
}

RouteDecision decide_route(std::shared_ptr<const std::string> raw_request, const ControllerIdentity& identity,
                           const ControllerTransportSettings& settings, AdminTokenCache* tokens) {
  const std::string_view raw = *raw_request;
  if (raw.empty()) return answered(response(400, "text/plain", "bad request\n"));
  if (auto answer = public_answer(raw, identity, settings)) return answered(std::move(*answer));
  const RequestLine line = request_line(raw);
  if (!line.target.starts_with("/api/")) return answered(not_found());

  RouteDecision decision;
  const bool enrollment = line.method == "POST" && line.target == "/api/agents/enroll";
  if (!enrollment) {
    const auto token = bearer_token(raw);
    if (!token) return answered(unauthorized());
    std::string hash = hash_token(*token);
    const auto check = tokens != nullptr ? tokens->check(hash) : AdminTokenCache::Check::LookUp;
    if (check == AdminTokenCache::Check::Refused) return answered(unauthorized());
    if (check == AdminTokenCache::Check::LookUp) decision.unknown_token_hash = std::move(hash);
  }
  Choice choice = api_route(line, raw, identity);
  if (auto* fixed = std::get_if<std::string>(&choice)) {
    // A route that needs no store still waits for the token's lookup, when there is one.
    if (!decision.unknown_token_hash) return answered(std::move(*fixed));
    decision.call = [text = std::move(*fixed)](SqliteStore&) -> Routed { return text; };
    return decision;
  }
  decision.call = [raw_request = std::move(raw_request), chosen = std::get<ApiCall>(std::move(choice))](
                      SqliteStore& store) { return chosen(store); };
  return decision;
}

tarnex::Result<std::string, ControllerError> run_route(const RouteDecision& decision, SqliteStore& store,
                                                       AdminTokenCache* tokens) {
  if (decision.answer) return *decision.answer;
  if (decision.unknown_token_hash) {
    const bool valid = TARNEX_TRY(stored_admin_token(*decision.unknown_token_hash, store, tokens));
    if (!valid) return unauthorized();
  }
  return decision.call(store);
}

tarnex::Result<std::string, ControllerError> route_request_with_identity(std::string_view raw_request,
                                                                         SqliteStore& store,
                                                                         const ControllerIdentity& identity,
                                                                         const ControllerTransportSettings& settings) {
  const RouteDecision decision =
      decide_route(std::make_shared<const std::string>(raw_request), identity, settings, nullptr);
  return run_route(decision, store, nullptr);
}

}  // namespace tarnex_controller
