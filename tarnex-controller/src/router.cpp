#include "router.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "admin_assets.h"
#include "handlers/agents.h"
#include "session/session_bounds.h"
#include "handlers/audit.h"
#include "handlers/jobs.h"
#include "handlers/rendering.h"
#include "handlers/tokens.h"
#include "session/agent_session.h"
#include "store_parts/agent_reads.h"
#include "tarnex/application/enrollment_token_use_cases.h"
#include "tarnex/base/text.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/http_text.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/domain/job.h"

namespace tarnex_controller {

namespace {

using tarnex_store::StoreError;

ControllerError from_store(StoreError error) { return ControllerError::store(std::move(error)); }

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

bool is_blank_char(char c) { return tarnex_base::text::kAsciiBlanks.find(c) != std::string_view::npos; }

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
    if (colon == std::string_view::npos) continue;
    if (!tarnex_base::text::iequals_ascii(line.substr(0, colon), "authorization")) continue;
    const std::string_view value = tarnex_base::text::trim_ascii_blanks(line.substr(colon + 1));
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
Routed enroll_failure(ControllerError error) {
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
  return tarnex::Err(std::move(error));
}

enum class JsonRefusal { BadRequest, ServerError };

// A store domain error answers 400; so does a JSON error where the route says so.
Routed agent_change_failure(ControllerError error, JsonRefusal json) {
  if (error.kind() == ControllerError::Kind::Store && error.store_error()->kind() == StoreError::Kind::Domain) {
    return message_answer(400, error.store_error()->text());
  }
  if (json == JsonRefusal::BadRequest && error.kind() == ControllerError::Kind::Json) {
    return message_answer(400, error.text());
  }
  return tarnex::Err(std::move(error));
}

Routed job_failure(JobRequestError error) {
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

Routed token_failure(ControllerError error) {
  if (error.kind() == ControllerError::Kind::Json) return message_answer(400, error.text());
  return tarnex::Err(std::move(error));
}

// A route's answer when it needs nothing from the store, or the call that answers it. Calls
// hold views into the raw request text: whoever keeps a call keeps that text alive with it.
using Choice = std::variant<std::string, ApiCall>;
using tarnex_store::SqliteStore;
using Clock = tarnex_sys::Clock;

ApiAnswer answer_with(Routed routed) {
  return [routed = std::move(routed)] { return routed; };
}

// An API route in two parts: `store_part` runs with the store locked, on the store's thread,
// and returns what it read or its error; `render` writes the answer from that afterwards, on
// the connection's thread.
template <class StorePart, class Render>
Choice call(StorePart store_part, Render render) {
  return Choice(std::in_place_type<ApiCall>, [store_part = std::move(store_part),
                                              render = std::move(render)](SqliteStore& store) -> ApiAnswer {
    auto read = std::make_shared<decltype(store_part(store))>(store_part(store));
    return [read, render]() -> Routed { return render(std::move(*read)); };
  });
}

// A request refused before the store: its answer at once. Only a refusal that is a server
// error goes the store's way, to be answered 500 as the store part's failures are.
Choice refused(Routed answer) {
  if (answer) return std::move(*answer);
  return Choice(std::in_place_type<ApiCall>,
                [routed = std::move(answer)](SqliteStore&) -> ApiAnswer { return answer_with(routed); });
}

// Renders 200 with the text written from what the store part read; a store failure stays one.
template <class Text>
auto ok(Text text) {
  return [text](auto read) -> Routed {
    if (!read) return tarnex::Err(std::move(read).error());
    return json_answer(200, text(*read));
  };
}

// The same for an optional text: none answers `none`.
template <class Text>
auto ok_or(Text text, std::string (*none)()) {
  return [text, none](auto read) -> Routed {
    if (!read) return tarnex::Err(std::move(read).error());
    return optional_answer(text(*read), none);
  };
}

// A changed agent's answer: its text, 404 when there is no such agent, its refusals by
// `json`'s rule.
auto agent_change(JsonRefusal json, const Clock& clock) {
  return [json, clock = &clock](
             tarnex::Result<std::optional<tarnex_store::AgentWithLatestFacts>, ControllerError> read) -> Routed {
    if (!read) return agent_change_failure(std::move(read).error(), json);
    return optional_answer(agent_text(*read, clock->now()), not_found);
  };
}

template <class Read>
auto snapshot_route(std::string_view id, Read read) {
  return call([id, read](SqliteStore& store) { return read(id, store); },
              [](tarnex::Result<std::optional<tarnex_store::FactsSnapshotRecord>, ControllerError> found) -> Routed {
                if (!found) return tarnex::Err(std::move(found).error());
                auto text = TARNEX_TRY(snapshot_text(*found));
                return optional_answer(text, no_data);
              });
}

Choice get_route(std::string_view target, const Clock& clock, const SessionOpen& session_open) {
  const Clock* time = &clock;
  if (target == "/api/jobs") {
    return call([time, session_open](SqliteStore& store) { return read_jobs(store, time->now(), session_open); },
                ok(jobs_text));
  }
  if (has(target, "/api/jobs/", "/output")) {
    // The one segment that is decoded: a browser must escape the non-ASCII letters of a job id,
    // and every other route keeps comparing its target byte for byte.
    auto id = tarnex_domain::job::job_id_from_path_segment(path_parameter(target, "/api/jobs/", "/output"));
    return call([id = std::move(id), time, session_open](
                    SqliteStore& store) { return read_job_output(id, store, time->now(), session_open); },
                ok(job_output_text));
  }
  if (target == "/api/audit") {
    return call(read_audit_events, ok(audit_events_text));
  }
  if (target == "/api/agents") {
    return call([time](SqliteStore& store) { return read_agents(store, time->now()); },
                ok([time](const auto& agents) { return agents_text(agents, time->now()); }));
  }
  if (has(target, "/api/agents/", "/facts/latest")) {
    return snapshot_route(path_parameter(target, "/api/agents/", "/facts/latest"), read_latest_facts);
  }
  if (has(target, "/api/agents/", "/metrics/latest")) {
    return snapshot_route(path_parameter(target, "/api/agents/", "/metrics/latest"), read_latest_metrics);
  }
  if (has(target, "/api/agents/", "/drift/latest")) {
    const std::string_view id = path_parameter(target, "/api/agents/", "/drift/latest");
    return call([id](SqliteStore& store) { return read_latest_drift_report(id, store); },
                ok_or(drift_report_text, no_data));
  }
  // Keeps the WebSocket path from being read as an agent id.
  if (target == "/api/agents/ws") return not_found();
  if (target.starts_with("/api/agents/")) {
    const std::string_view id = prefix_parameter(target, "/api/agents/");
    return call([id, time](SqliteStore& store) { return find_agent(id, store, time->now()); },
                ok_or([time](const auto& found) { return agent_text(found, time->now()); }, not_found));
  }
  if (target == "/api/enrollment-tokens") {
    return call(read_enrollment_tokens,
                ok([](const auto& tokens) {
                  std::string list = "[";
                  list += enrollment_tokens_text(tokens);
                  list += ']';
                  return list;
                }));
  }
  return not_found();
}

// The three job routes differ only in their kind. Each goes to the store twice: its targets
// are read, its envelopes signed here, off the store's thread, and then the job is written.
Choice job_route(JobKind kind, std::string_view body, const ControllerIdentity& identity, const Clock& clock) {
  auto checked = check_job_request(kind, body, clock.now());
  if (!checked) return refused(job_failure(std::move(checked).error()));
  auto request = std::make_shared<const CheckedJobRequest>(std::move(*checked));
  const ControllerIdentity* id = &identity;
  const Clock* time = &clock;
  return Choice(std::in_place_type<ApiCall>, [request, id, time](SqliteStore& store) -> ApiAnswer {
    auto targets = resolve_job_targets(*request, store);
    if (!targets) return answer_with(job_failure(std::move(targets).error()));
    auto resolved = std::make_shared<std::vector<std::string>>(std::move(*targets));
    return ApiAnswer::then([request, resolved, id, time]() -> ApiAnswer::Step {
      auto signed_job = sign_job(*request, std::move(*resolved), id->private_key, time->now());
      if (!signed_job) return ApiAnswer::Step(std::in_place_index<0>, job_failure(std::move(signed_job).error()));
      auto job = std::make_shared<const SignedJobRequest>(std::move(*signed_job));
      return ApiAnswer::Step(std::in_place_index<1>, ApiCall([job](SqliteStore& locked) -> ApiAnswer {
        auto created = std::make_shared<tarnex::Result<JobCreatedResponse, JobRequestError>>(store_job(*job, locked));
        return [created]() -> Routed {
          if (!*created) return job_failure(created->error());
          return json_answer(201, write_api_record(**created));
        };
      }));
    });
  });
}

// An enrolled agent joins the directory in the store's step, so that its first hello, which can
// come only after the answer, finds it.
Choice enroll_route(std::string_view body, const ControllerIdentity& identity, const Clock& clock,
                    AgentDirectory* agents) {
  auto request = check_enroll_request(body);
  if (!request) return refused(enroll_failure(std::move(request).error()));
  const ControllerIdentity* id = &identity;
  return call([request = std::move(*request), id, time = &clock, agents](SqliteStore& store) {
                auto enrolled = enroll_agent(request, store, *id, time->now());
                if (enrolled && agents != nullptr) {
                  agents->enrolled(enrolled->agent_id, request.public_key, request.fingerprint);
                }
                return enrolled;
              },
              [](tarnex::Result<EnrollAgentResponse, ControllerError> enrolled) -> Routed {
                if (!enrolled) return enroll_failure(std::move(enrolled).error());
                return json_answer(201, write_api_record(*enrolled));
              });
}

Choice token_route(std::string_view body, const Clock& clock) {
  auto token = prepare_enrollment_token(body, clock.now());
  if (!token) return refused(token_failure(std::move(token).error()));
  auto shared = std::make_shared<const NewEnrollmentToken>(std::move(*token));
  return call([shared, time = &clock](SqliteStore& store) {
                return store_enrollment_token(*shared, store, time->now());
              },
              [shared](tarnex::Result<void, ControllerError> stored) -> Routed {
                if (!stored) return token_failure(std::move(stored).error());
                return json_answer(201, enrollment_token_text(*shared));
              });
}

Choice post_route(std::string_view target, std::string_view body, const ControllerIdentity& identity,
                  const Clock& clock, AgentSessionBounds* sessions) {
  AgentDirectory* agents = sessions != nullptr ? &sessions->directory : nullptr;
  if (target == "/api/jobs/command") return job_route(JobKind::Command, body, identity, clock);
  if (target == "/api/jobs/runbook") return job_route(JobKind::Runbook, body, identity, clock);
  if (target == "/api/agents/enroll") return enroll_route(body, identity, clock, agents);
  if (target == "/api/jobs/drift-check") return job_route(JobKind::DriftCheck, body, identity, clock);
  if (target == "/api/enrollment-tokens") return token_route(body, clock);
  if (has(target, "/api/agents/", "/revoke-key")) {
    const std::string_view agent = path_parameter(target, "/api/agents/", "/revoke-key");
    return call(
        [agent, time = &clock, sessions](SqliteStore& store) {
          auto revoked = revoke_agent_key(agent, store, time->now());
          // Once the store has it: a hello of the revoked key is refused from then on, and the
          // key's open session ends now rather than at its next store step.
          if (revoked && *revoked && sessions != nullptr) {
            sessions->directory.revoked(agent);
            end_revoked_session(store, sessions->open, agent, time->now());
          }
          return revoked;
        },
                agent_change(JsonRefusal::ServerError, clock));
  }
  return not_found();
}

Choice labels_route(std::string_view agent, std::string_view body, const Clock& clock) {
  auto labels = check_labels_request(body);
  if (!labels) return refused(agent_change_failure(std::move(labels).error(), JsonRefusal::BadRequest));
  return call([agent, labels = std::move(*labels), time = &clock](SqliteStore& store) {
    return update_agent_labels(agent, labels, store, time->now());
  }, agent_change(JsonRefusal::BadRequest, clock));
}

Choice delete_token_route(std::string_view target, const Clock& clock) {
  const std::string_view id = prefix_parameter(target, "/api/enrollment-tokens/");
  return call(
      [id, time = &clock](SqliteStore& store) -> tarnex::Result<bool, ControllerError> {
        tarnex_application::RevokeEnrollmentTokenInput input{std::string(id), time->now()};
        auto revoked = tarnex_application::RevokeEnrollmentToken::execute<StoreError, StoreError>(store, store, input);
        if (!revoked) {
          return tarnex::Err(
              std::visit([](const StoreError& e) { return ControllerError::store(e); }, revoked.error().variant()));
        }
        return *revoked;
      },
      [](tarnex::Result<bool, ControllerError> revoked) -> Routed {
        if (!revoked) return tarnex::Err(std::move(revoked).error());
        return *revoked ? response(204, kJson, "") : not_found();
      });
}

Choice api_route(const RequestLine& line, std::string_view raw, const ControllerIdentity& identity,
                 const Clock& clock, const SessionOpen& session_open, AgentSessionBounds* sessions) {
  const std::string_view target = line.target;
  if (line.method == "GET") return get_route(target, clock, session_open);
  if (line.method == "POST") return post_route(target, request_body(raw), identity, clock, sessions);
  if (line.method == "PATCH" && has(target, "/api/agents/", "/labels")) {
    return labels_route(path_parameter(target, "/api/agents/", "/labels"), request_body(raw), clock);
  }
  if (line.method == "DELETE" && target.starts_with("/api/enrollment-tokens/")) {
    return delete_token_route(target, clock);
  }
  return not_found();
}

RouteDecision answered(std::string text) {
  RouteDecision decision;
  decision.answer = std::move(text);
  return decision;
}

// The answer of a public route (health, controller identity, the admin web app), which reads
// nothing from the store; none for every other request.
std::optional<std::string> public_answer(std::string_view raw_request, const ControllerIdentity& identity,
                                         const ControllerTransportSettings& settings) {
  const RequestLine line = request_line(raw_request);
  if (line.method != "GET") return std::nullopt;
  return public_route(line.target, identity, settings);
}

}  // namespace

HeadDecision decide_head(std::string_view raw_request, const ControllerIdentity& identity,
                         const ControllerTransportSettings& settings, AdminTokenCache* tokens) {
  HeadDecision decision;
  if (raw_request.empty()) {
    decision.answer = response(400, "text/plain", "bad request\n");
    return decision;
  }
  decision.answer = public_answer(raw_request, identity, settings);
  if (decision.answer) return decision;
  const RequestLine line = request_line(raw_request);
  if (!line.target.starts_with("/api/")) {
    decision.answer = not_found();
    return decision;
  }
  if (line.method == "POST" && line.target == "/api/agents/enroll") {
    decision.body_reader = BodyReader::Public;
    return decision;
  }
  const auto token = bearer_token(raw_request);
  if (!token) {
    decision.answer = unauthorized();
    return decision;
  }
  std::string hash = hash_token(*token);
  const auto check = tokens != nullptr ? tokens->check(hash) : AdminTokenCache::Check::LookUp;
  if (check == AdminTokenCache::Check::Refused) decision.answer = unauthorized();
  if (check == AdminTokenCache::Check::LookUp) decision.unknown_token_hash = std::move(hash);
  decision.admin_verified = check == AdminTokenCache::Check::Known;
  return decision;
}

tarnex::Result<std::optional<std::string>, ControllerError> unknown_token_refusal(const std::string& hash,
                                                                                   SqliteStore& store,
                                                                                   AdminTokenCache* tokens) {
  bool valid = false;
  if (tokens == nullptr) {
    valid = TARNEX_TRY_MAP(store.verify_admin_token_hash(hash), from_store);
  } else {
    auto stored = TARNEX_TRY_MAP(store.admin_token_hash(), from_store);
    if (stored) tokens->add(std::move(*stored));
    valid = tokens->knows(hash);
  }
  if (valid) return std::optional<std::string>();
  return std::optional<std::string>(unauthorized());
}

RouteDecision decide_route(std::shared_ptr<const std::string> raw_request, const ControllerIdentity& identity,
                           const ControllerTransportSettings& settings, AdminTokenCache* tokens,
                           const Clock& clock, const SessionOpen& session_open, AgentSessionBounds* sessions) {
  const std::string_view raw = *raw_request;
  HeadDecision head = decide_head(raw, identity, settings, tokens);
  if (head.answer) return answered(std::move(*head.answer));
  RouteDecision decision;
  decision.unknown_token_hash = std::move(head.unknown_token_hash);
  decision.admin_verified = head.admin_verified;
  Choice choice = api_route(request_line(raw), raw, identity, clock, session_open, sessions);
  if (auto* fixed = std::get_if<std::string>(&choice)) {
    // A route that needs no store still waits for the token's lookup, when there is one.
    if (!decision.unknown_token_hash) {
      decision.answer = std::move(*fixed);
      return decision;
    }
    decision.call = [text = std::move(*fixed)](SqliteStore&) { return answer_with(text); };
    return decision;
  }
  decision.call = [raw_request = std::move(raw_request), chosen = std::get<ApiCall>(std::move(choice))](
                      SqliteStore& store) { return chosen(store); };
  return decision;
}

ApiAnswer run_route(const RouteDecision& decision, SqliteStore& store, AdminTokenCache* tokens) {
  if (decision.answer) return answer_with(*decision.answer);
  if (decision.unknown_token_hash) {
    auto refusal = unknown_token_refusal(*decision.unknown_token_hash, store, tokens);
    if (!refusal) return answer_with(tarnex::Err(std::move(refusal).error()));
    if (*refusal) return answer_with(std::move(**refusal));
  }
  return decision.call(store);
}

}  // namespace tarnex_controller
