// Sends arbitrary requests through the HTTP bridge and the router of a controller over a real
// database file, by the steps the server takes for each (answer_on_this_thread). The input reads as
//   <flags byte><method>\n<target>\n<name>: <value>\n ... \n\n<body>
// where flag bit 0 adds the valid admin bearer header, so that the handlers behind the token
// gate are reached; "@ADMIN@", "@ENROLL@", "@KEY@" and "@FPR@" in header values and the body
// stand for the admin token, a many-use enrollment token, and an agent key pair's public key
// and fingerprint that no agent holds yet. The database holds two enrolled agents and
// one job, and is put back to that state every few hundred inputs so that it stays small.
//
// Besides the sanitizers' checks: no input is answered with 500 but for a refused agent id in
// the path (a client's bad input is a 4xx, never an internal error), no input poisons the
// store lock, and the body handed to the router is valid UTF-8. FUZZ_HTTP_VERBOSE=1 prints
// each request's status, to check that the seeds reach the routes they are meant for.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/text.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/http_bridge.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/testing/answer_on_this_thread.h"
#include "tarnex/core/identity.h"
#include "tarnex/json/reader.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnex_controller;
using tarnex_controller::testing::answer_on_this_thread;

constexpr int kInputsPerReset = 512;

tarnex_core::identity::AgentKeyPair key_pair(std::uint8_t fill) {
  std::array<std::uint8_t, tarnex_core::identity::kKeyBytes> seed{};
  seed.fill(fill);
  auto pair = tarnex_core::identity::key_pair_from_seed(seed);
  if (!pair) std::abort();
  return *pair;
}

ControllerIdentity controller_identity() {
  const auto pair = key_pair(7);
  return ControllerIdentity{pair.public_key_hex, pair.fingerprint, pair.private_key_hex};
}

ControllerAppState open_state(const fs::path& db) {
  auto store = tarnex_store::SqliteStore::open(db.string());
  if (!store) std::abort();
  return make_app_state(std::move(*store), controller_identity(), ControllerTransportSettings{});
}

HttpResponse must_answer(const ControllerAppState& state, std::string method, std::string target,
                         std::string body, const std::string& admin, std::uint16_t expected) {
  std::vector<HttpHeader> headers{{"Authorization", "Bearer " + admin}};
  auto answer =
      answer_on_this_thread(state, HttpRequest{std::move(method), std::move(target), headers, std::move(body)});
  if (answer.status != expected) {
    std::fprintf(stderr, "setup request answered %u: %s\n", static_cast<unsigned>(answer.status), answer.body.c_str());
    std::abort();
  }
  return answer;
}

std::string enroll_body(const std::string& token, std::string_view agent_id, std::uint8_t key_fill) {
  const auto pair = key_pair(key_fill);
  return R"({"token":")" + token + R"(","agent_id":")" + std::string(agent_id) + R"(","name":")" +
         std::string(agent_id) + R"(","public_key":")" + pair.public_key_hex + R"(","fingerprint":")" +
         pair.fingerprint + R"(","labels":[{"key":"role","value":"web"}]})";
}

// The database every run starts from, with the tokens that reach it.
struct Template {
  fs::path dir;
  fs::path template_db;
  fs::path work_db;
  std::string admin_token;
  std::string enroll_token;
  std::string free_public_key;
  std::string free_fingerprint;
};

Template make_template() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz_http_requests.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const auto free_pair = key_pair(3);
  Template made{pattern, fs::path(pattern) / "template.db", fs::path(pattern) / "work.db", {}, {},
                free_pair.public_key_hex, free_pair.fingerprint};
  {
    ControllerAppState state = open_state(made.template_db);
    auto lock = state.store->lock();
    if (!lock) std::abort();
    auto admin = create_admin_token(lock->store());
    if (!admin || !*admin) std::abort();
    made.admin_token = **admin;
  }
  ControllerAppState state = open_state(made.template_db);
  const auto created = must_answer(state, "POST", "/api/enrollment-tokens",
                                   R"({"default_labels":"env=fuzz","max_uses":4000000000})", made.admin_token, 201);
  auto token = tarnex_json::parse(created.body);
  const tarnex_json::Value* member = token ? token->find("token") : nullptr;
  if (member == nullptr || member->as_string() == nullptr) std::abort();
  made.enroll_token = *member->as_string();
  must_answer(state, "POST", "/api/agents/enroll", enroll_body(made.enroll_token, "web-01", 1), made.admin_token, 201);
  must_answer(state, "POST", "/api/agents/enroll", enroll_body(made.enroll_token, "web-02", 2), made.admin_token, 201);
  must_answer(state, "POST", "/api/jobs/command",
              R"({"job_id":"job-seed","target_agent_ids":["web-01","web-02"],"program":"uptime","timeout_seconds":5,)"
              R"("confirmed_high_risk":true})",
              made.admin_token, 201);
  return made;
}

const Template& fixture() {
  static const Template made = [] {
    Template t = make_template();
    std::atexit([] { std::error_code ignored; fs::remove_all(fixture().dir, ignored); });
    return t;
  }();
  return made;
}

// The state over a fresh copy of the template database, renewed every kInputsPerReset inputs.
const ControllerAppState& state_for_next_input() {
  static std::optional<ControllerAppState> state;
  static int inputs = 0;
  if (!state || ++inputs % kInputsPerReset == 0) {
    state.reset();
    const Template& t = fixture();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::error_code ignored;
      fs::remove(t.work_db.string() + suffix, ignored);
    }
    fs::copy_file(t.template_db, t.work_db);
    state = open_state(t.work_db);
  }
  return *state;
}

std::string substitute(std::string text) {
  const Template& t = fixture();
  using Mark = std::pair<std::string_view, const std::string&>;
  for (const auto& [mark, value] : {Mark{"@ADMIN@", t.admin_token}, Mark{"@ENROLL@", t.enroll_token},
                                    Mark{"@KEY@", t.free_public_key}, Mark{"@FPR@", t.free_fingerprint}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// Cuts the next line off `rest` (without its line feed); the whole rest when there is none.
std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

HttpRequest request_from(std::uint8_t flags, std::string_view rest) {
  HttpRequest request;
  request.method = std::string(next_line(rest));
  request.target = std::string(next_line(rest));
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.push_back(HttpHeader{std::string(name), substitute(std::string(value))});
  }
  if ((flags & 1U) != 0) request.headers.push_back(HttpHeader{"Authorization", "Bearer " + fixture().admin_token});
  request.body = substitute(std::string(rest));
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const HttpRequest request = request_from(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  const std::string raw = raw_http_request_from_server(request);
  if (!tarnex_base::text::is_valid_utf8(raw.substr(std::min(raw.find("\r\n\r\n"), raw.size())))) std::abort();

  const ControllerAppState& state = state_for_next_input();
  const HttpResponse answer = answer_on_this_thread(state, request);
  static const bool verbose = std::getenv("FUZZ_HTTP_VERBOSE") != nullptr;
  // The one 500 that the routes give for a client's input on purpose: an agent id in the path
  // that the id rules refuse (a blank one) is a store domain error of the handler.
  const bool domain_refusal = answer.body.starts_with(R"({"error":"store error: Domain()");
  const bool refused = answer.status < 100 || answer.status > 999 || (answer.status == 500 && !domain_refusal) ||
                       state.store->poisoned();
  if (verbose || refused) {
    std::fprintf(stderr, "%s %s -> %u %s\n", request.method.c_str(), request.target.c_str(), answer.status,
                 answer.body.c_str());
  }
  if (refused) std::abort();
  return 0;
}
