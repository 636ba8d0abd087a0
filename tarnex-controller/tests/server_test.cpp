#include "tarnex/controller/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "session_fixture.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/logging.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/net_client.h"
#include "tarnex/testing/tls_material.h"

namespace tarnex_controller::testing {
namespace {

using namespace std::chrono_literals;
using tarnex_core::logging::LogProfile;
using tarnex_core::logging::ScopedLogCapture;
using tarnex_testing::Connection;

// Short enough for tests that wait for them to expire, long enough that a busy machine does not
// expire them between two steps of a test.
ServerLimits short_limits() {
  ServerLimits limits;
  limits.tls_handshake = 1s;
  limits.request_head = 1s;
  limits.request_body = 2s;
  limits.keep_alive_idle = 1s;
  limits.websocket_handshake_read = 1s;
  limits.websocket_close = 300ms;
  limits.drain = 300ms;
  return limits;
}

ControllerServerConfig local_config(const std::filesystem::path& data_dir,
                                    std::optional<std::string> external_url = std::nullopt) {
  ControllerServerConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.data_dir = data_dir;
  config.external_url = std::move(external_url);
  return config;
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Queues job-1 for the agent: one command with one argument, its envelope valid for a minute.
void queue_command(tarnex_store::SqliteStore& store, const TestAgent& agent, const std::string& program,
                   const std::string& argument, std::chrono::milliseconds timeout) {
  const auto now = std::chrono::system_clock::now();
  must(store.save_command_job_record(
      job::JobRecord{"job-1", timeout, job::RiskLevel::High, job::ApprovalRequirement::AdminConfirmation,
                     job::JobStatus::Queued},
      job::CommandTask::new_(program, {argument}, timeout).value()));
  must(store.save_task_assignment_record(job::TaskEnvelope{"job-1", "job-1-task-0",
                                                           agent::AgentId::new_(agent.id).value(), "job-1-0",
                                                           "command:0", std::string(128, 'a'), now, now + 60s}));
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// A controller serving on 127.0.0.1 port 0 from a thread of the test, with its store on a temp
// file; stopped through its stop condition.
void insert_pending_agent(tarnex_store::SqliteStore& store, const TestAgent& agent_keys, const std::string& name);

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : file_(dir_.path() / "tarnex.db") {}
  ~ServerTest() override {
    stop();
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) std::cerr << "log: " << line;
    }
  }

  // Runs `setup` on the store before the server owns it.
  void start(ServerLimits limits = short_limits(), std::function<void(tarnex_store::SqliteStore&)> setup = {}) {
    auto store = tarnex_store::SqliteStore::open(file_.string()).value();
    if (setup) setup(store);
    ServerOptions options;
    options.limits = limits;
    options.workers = 2;
    options.on_agent_session_end = on_agent_session_end_;
    options.on_listening = [this](std::uint16_t port) {
      std::lock_guard lock(mutex_);
      port_ = port;
      changed_.notify_all();
    };
    thread_ = std::thread([this, options, store = std::move(store)]() mutable {
      auto result = run_controller_server(config_, std::move(store), ControllerIdentity{"pk", "fp", "sk"},
                                          [this] { return stop_.load(); }, options);
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return port_ != 0 || result_.has_value(); }));
    ASSERT_NE(port_, 0) << (result_ && !*result_ ? result_->error().message() : "");
  }

  // Starts over a store that has an admin token, and returns the token.
  std::string start_with_admin_token() {
    std::string token;
    start(short_limits(), [&](tarnex_store::SqliteStore& store) { token = create_admin_token(store).value().value(); });
    return token;
  }

  // Starts over a store that has `agent` pending and an admin token, and returns the token.
  std::string start_with_agent_and_admin_token(ServerLimits limits, const TestAgent& agent) {
    std::string token;
    start(limits, [&](tarnex_store::SqliteStore& store) {
      insert_pending_agent(store, agent, "web");
      token = create_admin_token(store).value().value();
    });
    return token;
  }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // A fresh server over the same store, on a new port.
  void restart(ServerLimits limits) {
    stop();
    stop_ = false;
    port_ = 0;
    result_.reset();
    start(limits);
  }

  std::optional<tarnex_testing::HttpAnswer> exchange(Connection& c, const std::string& request, bool head_only = false) {
    if (!c.send(request)) return std::nullopt;
    return c.read_response(head_only);
  }

  RawDb raw() const { return RawDb(file_); }

  tarnex_testing::TempDir dir_;
  std::filesystem::path file_;
  ControllerServerConfig config_ = local_config(dir_.path());
  ScopedLogCapture logs_{LogProfile::Development};
  std::function<void()> on_agent_session_end_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint16_t port_ = 0;
  std::optional<tarnex::Result<void, ControllerError>> result_;
};

TEST_F(ServerTest, KeepsAConnectionAliveAcrossRequestsAndClosesWhenAsked) {
  start();
  Connection c(port_);
  for (int i = 0; i < 3; ++i) {
    auto answer = exchange(c, get("/healthz"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(Connection::header("content-type", answer->head), "application/json");
    EXPECT_EQ(Connection::header("connection", answer->head), std::nullopt);
  }
  // A HEAD answer carries the length of the body it leaves out.
  auto head = exchange(c, "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 404);
  EXPECT_NE(Connection::header("content-length", head->head), "0");
  auto last = exchange(c, get("/healthz", "Connection: close\r\n"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Connection::header("connection", last->head), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, PublicRoutesAnswerWhileTheStoreWaitsForTheFile) {
  const std::string token = start_with_admin_token();
  // Another process holds the database file: the store's work waits for it.
  RawDb holder = raw();
  holder.exec("BEGIN EXCLUSIVE");
  Connection listing(port_);
  ASSERT_TRUE(listing.send(get("/api/agents", "Authorization: Bearer " + token + "\r\n")));
  // Lets the listing reach the store first; the order is all this pause is for.
  std::this_thread::sleep_for(200ms);
  Connection agent(port_);
  for (const char* target : {"/api/controller/identity", "/healthz", "/admin/"}) {
    SCOPED_TRACE(target);
    auto answer = exchange(agent, get(target));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
  }
  // The file comes free only now: the listing, which waited for it all along, succeeds.
  holder.exec("COMMIT");
  auto listed = listing.read_response();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status, 200);
}

std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

void expect_store_busy(const tarnex_testing::HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "{\"error\":\"store_busy\"}\n");
  EXPECT_EQ(Connection::header("content-type", answer.head), "application/json");
  EXPECT_EQ(Connection::header("retry-after", answer.head), "1");
}

// With the store stuck (another process holds the file), one request runs and one waits; those
// beyond the bound are answered 503 at once, and the connection goes on.
TEST_F(ServerTest, RequestsBeyondTheStoreQueueAreAnswered503AtOnce) {
  ServerLimits limits = short_limits();
  limits.store_requests_waiting_max = 1;
  std::string token;
  start(limits, [&](tarnex_store::SqliteStore& store) { token = create_admin_token(store).value().value(); });
  RawDb holder = raw();
  holder.exec("BEGIN EXCLUSIVE");
  std::vector<std::unique_ptr<Connection>> listings;
  for (int i = 0; i < 4; ++i) {
    listings.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(listings.back()->send(get("/api/agents", "Authorization: Bearer " + token + "\r\n")));
  }
  // At most two are in the store's hands, so at least two are refused while the file is held
  // (three when the store's thread had not yet taken the first one off the queue).
  std::vector<Connection*> refused;
  std::vector<Connection*> waiting;
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  while (refused.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (auto& listing : listings) {
      if (std::find(refused.begin(), refused.end(), listing.get()) != refused.end() || !listing->wait_readable(5)) {
        continue;
      }
      auto answer = listing->read_response();
      ASSERT_TRUE(answer.has_value());
      expect_store_busy(*answer);
      refused.push_back(listing.get());
    }
  }
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(exchange(*refused.front(), get("/healthz"))->status, 200);
  holder.exec("COMMIT");
  std::size_t served = 0;
  for (auto& listing : listings) {
    if (std::find(refused.begin(), refused.end(), listing.get()) != refused.end()) continue;
    auto answer = listing->read_response();
    ASSERT_TRUE(answer.has_value());
    if (answer->status == 503) {
      expect_store_busy(*answer);
      continue;
    }
    EXPECT_EQ(answer->status, 200);
    ++served;
  }
  EXPECT_GE(served, 1u);
  // Logged once per time the bound is reached: twice when the queue emptied between refusals
  // (the store's thread took the first request only after the second had come).
  const auto full = count(logs_.lines(), "controller_store_queue_full queue=requests max_waiting=1");
  EXPECT_GE(full, 1u);
  EXPECT_LE(full, 2u);
}

// An enrolled agent that has not had a session yet.
void insert_pending_agent(tarnex_store::SqliteStore& store, const TestAgent& agent_keys, const std::string& name) {
  must(store.insert_agent(agent::Agent{
      .id = agent::AgentId::new_(agent_keys.id).value(),
      .name = agent::AgentName::new_(name).value(),
      .identity = agent::AgentIdentity{agent_keys.keys.public_key_hex, agent_keys.keys.fingerprint},
      .labels = {},
      .pinned_controller = std::nullopt,
      .last_seen_at = std::nullopt,
      .status = agent::AgentStatus::Pending,
  }));
}

// Takes an upgraded connection through hello and challenge, which need no store, and sends the
// heartbeat, whose step is the session's first store work.
void authenticate_and_beat(Connection& c, const TestAgent& a) {
  ASSERT_TRUE(c.send_text(encode(hello(a))));
  auto challenge = c.read_frame();
  ASSERT_TRUE(challenge.has_value());
  const auto decoded = wire::decode_message(challenge->payload).value();
  const auto* nonce = decoded.payload.get_if<wire::WirePayload::AuthChallenge>();
  ASSERT_NE(nonce, nullptr);
  ASSERT_TRUE(c.send_text(encode(auth_response(a, nonce->nonce))));
  auto accepted = c.read_frame();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(wire::decode_message(accepted->payload).value().payload.tag(), "auth_accepted");
  ASSERT_TRUE(c.send_text(encode(heartbeat(a.id))));
}

constexpr const char* kAgentUpgrade =
    "GET /api/agents/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// What the controller answers a proven key: "auth_accepted", or nothing when the connection drops.
std::string answer_to_proof(Connection& c, const TestAgent& a) {
  if (!c.send_text(encode(hello(a)))) return "unsent";
  auto challenge = c.read_frame();
  if (!challenge) return "no challenge";
  const auto decoded = wire::decode_message(challenge->payload).value();
  const auto* nonce = decoded.payload.get_if<wire::WirePayload::AuthChallenge>();
  if (nonce == nullptr || !c.send_text(encode(auth_response(a, nonce->nonce)))) return "no challenge";
  auto answer = c.read_frame();
  if (!answer) return "";
  return std::string(wire::decode_message(answer->payload).value().payload.tag());
}

// A session takes its share of the store from the proof of its agent's key to its end. Upgrades
// and hellos prove nothing and take none: however many are open, silent or naming the agent
// itself, a genuine agent is admitted. Beyond the bound, a session is turned away at the upgrade
// while the admitted ones fill it (its connection goes on as HTTP), or at once after its proof
// when the bound filled during its handshake; each admitted session that ends lets the next in.
TEST_F(ServerTest, SessionsCountFromTheProofOfTheirKeyToTheirEnd) {
  ServerLimits limits = short_limits();
  limits.websocket_handshake_read = 10s;
  limits.agent_sessions_admitted_max = 2;
  TestAgent web{"agent-web", tarnex_core::identity::generate_agent_key_pair().value()};
  TestAgent db{"agent-db", tarnex_core::identity::generate_agent_key_pair().value()};
  TestAgent app{"agent-app", tarnex_core::identity::generate_agent_key_pair().value()};
  start(limits, [&](tarnex_store::SqliteStore& store) {
    insert_pending_agent(store, web, "web");
    insert_pending_agent(store, db, "db");
    insert_pending_agent(store, app, "app");
  });
  std::vector<std::unique_ptr<Connection>> outsiders;
  for (int i = 0; i < 4; ++i) {
    outsiders.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(outsiders.back()->websocket_upgrade()) << "an upgrade takes no share";
    if (i % 2 == 1) {
      // A hello naming the agent itself, never answering the challenge.
      ASSERT_TRUE(outsiders.back()->send_text(encode(hello(web))));
      ASSERT_TRUE(outsiders.back()->read_frame().has_value());
    }
  }
  Connection first(port_);
  ASSERT_TRUE(first.websocket_upgrade());
  EXPECT_EQ(answer_to_proof(first, web), "auth_accepted");
  Connection second(port_);
  Connection third(port_);
  ASSERT_TRUE(second.websocket_upgrade());
  ASSERT_TRUE(third.websocket_upgrade()) << "one session admitted leaves room at the upgrade";
  EXPECT_EQ(answer_to_proof(second, db), "auth_accepted");
  EXPECT_EQ(answer_to_proof(third, app), "") << "the bound filled during its handshake";
  EXPECT_TRUE(third.closed_by_peer());

  Connection late(port_);
  auto refusal = exchange(late, kAgentUpgrade);
  ASSERT_TRUE(refusal.has_value());
  expect_store_busy(*refusal);
  EXPECT_EQ(exchange(late, get("/healthz"))->status, 200) << "a refused upgrade leaves an HTTP connection";

  // An admitted session goes on to its end, and its share comes free as its last owner lets it
  // go, just after its end is reported: an upgrade is tried again until it is accepted.
  ASSERT_TRUE(first.send_text(encode(heartbeat(web.id))));
  ASSERT_TRUE(first.send_text(encode(facts(web.id))));
  ASSERT_TRUE(first.send_text(encode(metrics(web.id))));
  auto frame = first.read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, 0x8) << "the session ends with its close frame";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<tarnex_testing::HttpAnswer> answer;
  while ((answer = exchange(late, kAgentUpgrade)) && answer->status == 503 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 101);
  EXPECT_EQ(answer_to_proof(late, app), "auth_accepted");
  EXPECT_EQ(count(logs_.lines(), "controller_store_queue_full queue=sessions refused=1 admitted=2 "), 1u)
      << "the refusals of one minute are reported in one line";
}

// A session step whose agent has closed its connection while the step waited for the store costs
// the store nothing: the heartbeat of an agent that has gone marks nothing. The first agent's
// heartbeat holds the store's thread meanwhile (another process holds the file).
TEST_F(ServerTest, AStepWhoseAgentHasClosedItsConnectionIsSkipped) {
  ServerLimits limits = short_limits();
  limits.websocket_handshake_read = 10s;
  std::atomic<int> ended{0};
  on_agent_session_end_ = [&ended] { ++ended; };
  TestAgent web{"agent-web", tarnex_core::identity::generate_agent_key_pair().value()};
  TestAgent db{"agent-db", tarnex_core::identity::generate_agent_key_pair().value()};
  start(limits, [&](tarnex_store::SqliteStore& store) {
    insert_pending_agent(store, web, "web");
    insert_pending_agent(store, db, "db");
  });
  RawDb holder = raw();
  holder.exec("BEGIN EXCLUSIVE");
  Connection first(port_);
  Connection gone(port_);
  ASSERT_TRUE(first.websocket_upgrade());
  ASSERT_TRUE(gone.websocket_upgrade());
  authenticate_and_beat(first, web);
  authenticate_and_beat(gone, db);
  gone.reset();
  holder.exec("COMMIT");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ended.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ended.load(), 1) << "the agent that has gone ended its session";
  // The first agent's session goes on: its heartbeat was stored.
  ASSERT_TRUE(first.send_text(encode(facts(web.id))));
  ASSERT_TRUE(first.send_text(encode(metrics(web.id))));
  auto frame = first.read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, 0x8);
  EXPECT_EQ(raw().rows("SELECT id, status FROM agents ORDER BY id"),
            (std::vector<std::string>{"agent-db|pending", "agent-web|online"}));
}

// A completion of an agent session that throws ends that session alone: its socket is dropped,
// the fault is logged, and every worker goes on serving.
TEST_F(ServerTest, AnExceptionInASessionCompletionEndsOnlyThatSession) {
  on_agent_session_end_ = [] { throw std::runtime_error("fault in a completion"); };
  start();
  // More sessions than worker threads: one lost thread per fault would leave none.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Connection agent(port_);
    ASSERT_TRUE(agent.websocket_upgrade());
    ASSERT_TRUE(agent.send_text("not a message"));
    EXPECT_FALSE(agent.read_frame().has_value());
    EXPECT_TRUE(agent.ended_by_peer());
  }
  Connection probe(port_);
  auto answer = exchange(probe, get("/healthz"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const std::string fault = "WARN tarnex_controller: controller_websocket_failed error=fault in a completion";
  while (count(logs_.lines(), fault) < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count(logs_.lines(), fault), 4u);
}

TEST_F(ServerTest, RequestsWithoutATokenAreAnsweredWhileTheStoreIsBusy) {
  const std::string token = start_with_admin_token();
  RawDb holder = raw();
  holder.exec("BEGIN EXCLUSIVE");
  Connection listing(port_);
  ASSERT_TRUE(listing.send(get("/api/agents", "Authorization: Bearer " + token + "\r\n")));
  // The listing holds the store's thread until the file comes free. Requests that carry no
  // admin token never queue behind it; one of them would wait if they did.
  Connection operator_without_token(port_);
  for (int i = 0; i < 20; ++i) {
    const std::string other_scheme = i % 2 == 0 ? "" : "Authorization: Basic eDp5\r\n";
    auto answer = exchange(operator_without_token, get("/api/agents", other_scheme));
    ASSERT_TRUE(answer.has_value()) << "request " << i;
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->body, "{\"error\":\"unauthorized\"}\n");
  }
  holder.exec("COMMIT");
  auto listed = listing.read_response();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status, 200);
}

TEST_F(ServerTest, AnswersTheAgentSocketPathWithoutTheRouter) {
  start();
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::optional<std::string> allow;
  };
  const Case cases[] = {
      {"POST /api/agents/ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "", "GET, HEAD"},
      {"DELETE /api/agents/ws?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 405, "", "GET, HEAD"},
      {get("/api/agents/ws"), 400, "Connection header did not include 'upgrade'", std::nullopt},
      {get("/api/agents/ws", "Connection: keep-alive, Upgrade\r\n"), 400, "`Upgrade` header did not include 'websocket'",
       std::nullopt},
      {get("/api/agents/ws", upgrade), 400, "`Sec-WebSocket-Key` header missing", std::nullopt},
      {get("/api/agents/ws", upgrade + key + "Sec-WebSocket-Version: 12\r\n"), 400,
       "`Sec-WebSocket-Version` header did not include '13'", std::nullopt},
      {"GET /api/agents/ws HTTP/1.0\r\n" + upgrade + key + "Sec-WebSocket-Version: 13\r\n\r\n", 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present", std::nullopt},
      // Longer paths are ordinary routes.
      {get("/api/agents/wsx"), 401, "{\"error\":\"unauthorized\"}\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Connection conn(port_);
    auto answer = exchange(conn, c.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(Connection::header("allow", answer->head), c.allow);
    if (c.status == 400) {
      EXPECT_EQ(Connection::header("content-type", answer->head), "text/plain; charset=utf-8");
    }
  }
  Connection conn(port_);
  auto head = exchange(conn, "HEAD /api/agents/ws HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(Connection::header("allow", head->head), std::nullopt);
  // The connection stays usable after a refusal.
  EXPECT_EQ(exchange(conn, get("/healthz"))->status, 200);
}

TEST_F(ServerTest, BodyLimitAndMalformedRequests) {
  const std::string token = start_with_admin_token();
  auto post = [](const std::string& target, std::size_t size, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(size) +
           "\r\n\r\n" + std::string(size, 'x');
  };
  const std::string admin = "Authorization: Bearer " + token + "\r\n";
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  // The public route reads a body of its own size; the admin's routes read larger ones.
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"public, at its limit", post("/api/agents/enroll", 65'536), 400},
      {"public, over its limit", post("/api/agents/enroll", 65'537), 413},
      {"public and chunked, over its limit",
       "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
           std::string(65'537, 'x') + "\r\n0\r\n\r\n",
       413},
      {"admin, at the limit", post("/api/jobs/command", 2'097'152, admin), 400},
      {"admin, over the limit", post("/api/jobs/command", 2'097'153, admin), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    auto answer = exchange(conn, c.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(answer->body, too_large);
      EXPECT_EQ(Connection::header("content-type", answer->head), "text/plain; charset=utf-8");
    }
  }
  {
    // A client that waits for 100 Continue gets it before it sends the body.
    Connection c(port_);
    ASSERT_TRUE(c.send("POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    auto go_on = c.read_response(true);
    ASSERT_TRUE(go_on.has_value());
    EXPECT_EQ(go_on->status, 100);
    ASSERT_TRUE(c.send("{}"));
    auto answer = c.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
  }
  {
    Connection c(port_);
    auto bad = exchange(c, "NOT HTTP AT ALL\r\n\r\n");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "bad request");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Connection c(port_);
    auto big = exchange(c, get("/healthz", "X-Big: " + std::string(17 * 1024, 'a') + "\r\n"));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->status, 431);
  }
  // None of these reached the store.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM audit_events"), "0");
}

// A chunked body's extensions and trailer share the header limit with the head; a transfer
// coding other than chunked is refused, never read as the next request.
TEST_F(ServerTest, ChunkOverheadAndForeignTransferCodings) {
  start();
  auto chunked = [](const std::string& head_extra, const std::string& chunks) {
    return "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + head_extra + "\r\n" + chunks;
  };
  const std::string trailer_line = "X-T: " + std::string(1000, 't') + "\r\n";
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string ext = ";e=" + std::string(5000, 'e');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // checked when not empty
  };
  const Case cases[] = {
      {"small extension and trailer", chunked("", "2;a=b\r\n{}\r\n0\r\n" + trailer_line + "\r\n"), 400, ""},
      {"trailer that never ends", chunked("", "2\r\n{}\r\n0\r\n" + repeat(trailer_line, 64)), 431,
       "request header fields too large"},
      {"complete trailer over the limit", chunked("", "2\r\n{}\r\n0\r\n" + repeat(trailer_line, 17) + "\r\n"), 431,
       "request header fields too large"},
      {"trailer over what the head left", chunked("X-Pad: " + std::string(15000, 'p') + "\r\n",
                                                  "2\r\n{}\r\n0\r\n" + repeat(trailer_line, 2) + "\r\n"),
       431, "request header fields too large"},
      {"chunk line that never ends", chunked("", "1;" + repeat("e=e;", 16000)), 431, "request header fields too large"},
      {"extensions adding up over the limit", chunked("", repeat("1" + ext + "\r\nx\r\n", 4) + "0\r\n\r\n"), 431,
       "request header fields too large"},
      {"gzip", "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + get("/healthz"), 400,
       "unsupported transfer encoding"},
      // HTTP/1.0 has no transfer codings: where the message ends is in doubt.
      {"chunked in HTTP/1.0",
       "POST /api/agents/enroll HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n" + get("/healthz"),
       400, "unsupported transfer encoding"},
      {"gzip before chunked",
       "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, "unsupported transfer encoding"},
      // The parser refuses this head itself.
      {"two codings in two fields",
       "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400, "bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    auto answer = exchange(conn, c.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(answer->body, c.body);
    }
    if (c.status == 400 && c.body.empty()) {
      // The router read the whole body: the connection goes on with the next request.
      EXPECT_EQ(exchange(conn, get("/healthz"))->status, 200);
    } else {
      // Refused and closed: nothing sent after the refused request is answered.
      EXPECT_FALSE(conn.read_response().has_value());
      EXPECT_TRUE(conn.ended_by_peer());
    }
  }
}

// A request that its body cannot save is answered from its head: the client sends none of the
// body it announced, gets its answer, and the connection ends.
TEST_F(ServerTest, RequestsRefusedFromTheHeadAreAnsweredBeforeTheirBody) {
  std::string token;
  ServerLimits limits = short_limits();
  limits.request_body = 500ms;  // how long the unread body is drained before the close
  start(limits, [&](tarnex_store::SqliteStore& store) { token = create_admin_token(store).value().value(); });
  auto head = [](const std::string& target, const std::string& extra) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: 2097151\r\n\r\n";
  };
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no token", head("/api/jobs/command", ""), 401, unauthorized},
      {"another scheme", head("/api/jobs/command", "Authorization: Basic eDp5\r\n"), 401, unauthorized},
      {"a token the store does not know", head("/api/jobs/command", "Authorization: Bearer admin-guess\r\n"), 401,
       unauthorized},
      {"waiting for 100 Continue", head("/api/enrollment-tokens", "Expect: 100-continue\r\n"), 401, unauthorized},
      {"a target outside the API", head("/upload", "Authorization: Bearer " + token + "\r\n"), 404,
       "{\"error\":\"not_found\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    auto answer = exchange(conn, c.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_FALSE(conn.read_response().has_value());
    EXPECT_TRUE(conn.ended_by_peer());
  }
  // The admin token lets the body be read, and the route judges it.
  Connection conn(port_);
  auto go_on = exchange(conn,
                        "POST /api/jobs/command HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                            "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
                        true);
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(conn.send("{}"));
  auto judged = conn.read_response();
  ASSERT_TRUE(judged.has_value());
  EXPECT_EQ(judged->status, 400);
  EXPECT_EQ(exchange(conn, get("/healthz"))->status, 200);
}

// The bodies of admin requests being read share one budget: a request whose body finds no room
// is answered 503 from its head, and the room comes back once the request that holds it is
// answered.
TEST_F(ServerTest, BodiesBeyondTheBudgetAreRefusedBeforeTheyAreRead) {
  ServerLimits limits = short_limits();
  limits.body_budget = 1000;
  // Room for the held request to wait while each refusal drains for its two seconds.
  limits.request_body = 10s;
  std::string token;
  start(limits, [&](tarnex_store::SqliteStore& store) { token = create_admin_token(store).value().value(); });
  auto command = [&](std::size_t length, const std::string& extra = "") {
    return "POST /api/jobs/command HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  auto expect_refused = [&](const std::string& request) {
    Connection conn(port_);
    auto answer = exchange(conn, request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "{\"error\":\"server_busy\"}\n");
    EXPECT_EQ(Connection::header("retry-after", answer->head), "1");
    EXPECT_FALSE(conn.read_response().has_value());
    EXPECT_TRUE(conn.ended_by_peer());
  };
  auto expect_read = [&](std::size_t length) {
    Connection conn(port_);
    auto answer = exchange(conn, command(length) + std::string(length, 'x'));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400) << "the router read the body";
  };
  // Once it has been told to go on, this request holds room for its 800 bytes.
  Connection holder(port_);
  auto go_on = exchange(holder, command(800, "Expect: 100-continue\r\n"), true);
  ASSERT_TRUE(go_on.has_value());
  ASSERT_EQ(go_on->status, 100);
  {
    SCOPED_TRACE("over what is left");
    expect_refused(command(201));
  }
  {
    SCOPED_TRACE("chunked, counted at the body limit");
    expect_refused(command(0).replace(command(0).find("Content-Length: 0"), 17, "Transfer-Encoding: chunked"));
  }
  expect_read(200);
  {
    SCOPED_TRACE("an enrollment body is read under a budget of its own");
    Connection conn(port_);
    const std::string body(5000, 'x');
    auto answer = exchange(conn, "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
  }
  ASSERT_TRUE(holder.send(std::string(800, 'x')));
  auto held = holder.read_response();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status, 400);
  expect_read(1000);
}

// Opens `holder` with `hold`, which sends bytes that should take room in a body budget, then
// `probe`s for up to 10 s until a probe is not read (answered other than 400), and gives that
// probe's answer. A probe whose bytes arrive before the holder's may take the room the holder then
// lacks: that holder is answered 503, and another one takes its place.
std::optional<tarnex_testing::HttpAnswer> probe_once_held(
    std::unique_ptr<Connection>& holder, const std::function<std::unique_ptr<Connection>()>& hold,
    const std::function<std::optional<tarnex_testing::HttpAnswer>()>& probe) {
  holder = hold();
  std::optional<tarnex_testing::HttpAnswer> answer;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    answer = probe();
    if (!answer || answer->status != 400) break;
    if (holder->wait_readable(0)) holder = hold();
  }
  return answer;
}

// Public bodies share a budget of their own that counts what arrives, not what is announced, and
// must arrive at a pace; outsiders filling it keep no admin request waiting.
TEST_F(ServerTest, PublicBodiesHoldOnlyWhatArrivesInABudgetOfTheirOwn) {
  ServerLimits limits = short_limits();
  limits.public_body_budget = 1000;
  limits.request_body = 10s;
  limits.public_body_time = 5s;
  std::string token;
  start(limits, [&](tarnex_store::SqliteStore& store) { token = create_admin_token(store).value().value(); });
  auto enroll = [](std::size_t length) {
    return "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  auto enroll_whole = [&](std::size_t length) {
    Connection conn(port_);
    return exchange(conn, enroll(length) + std::string(length, 'x'));
  };
  // Announced at the public limit, one byte sent: it holds one byte.
  Connection announcer(port_);
  ASSERT_TRUE(announcer.send(enroll(65'536) + "x"));
  auto read = enroll_whole(900);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->status, 400) << "the router read the body";

  // 800 bytes arrived of this one hold 800 bytes: a whole body of 300 finds no room once they
  // are counted.
  std::unique_ptr<Connection> holder;
  auto refused = probe_once_held(
      holder,
      [&] {
        auto conn = std::make_unique<Connection>(port_);
        EXPECT_TRUE(conn->send(enroll(900) + std::string(800, 'x')));
        return conn;
      },
      [&] { return enroll_whole(300); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "{\"error\":\"server_busy\"}\n");
  EXPECT_EQ(Connection::header("retry-after", refused->head), "1");

  // The admin's bodies never wait on them.
  Connection admin(port_);
  auto created = exchange(admin, "POST /api/enrollment-tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                     token + "\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"max_uses\":2}");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->status, 201) << created->body;

  ASSERT_TRUE(holder->send(std::string(100, 'x')));
  auto held = holder->read_response();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status, 400);
  read = enroll_whole(900);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->status, 400);

  // The announcer sent one byte of its body: it is cut once its time is up, unanswered, well
  // before the ten seconds any body may take.
  EXPECT_TRUE(announcer.hung_up_within(8'000));
  EXPECT_FALSE(announcer.read_response().has_value());
}

// The public bodies of one address group (here 127.0.0.0/24) hold no more than their share of the
// budget, however many connections and addresses they use; an enrollment from another group
// still finds room, and the share comes back as the bodies are answered.
TEST_F(ServerTest, PublicBodiesOfOneAddressGroupHoldNoMoreThanItsShare) {
  ServerLimits limits = short_limits();
  limits.public_body_budget = 3000;
  limits.public_body_share = 1000;
  limits.request_body = 10s;
  limits.public_body_time = 5s;
  start(limits);
  auto enroll = [](std::size_t length) {
    return "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  auto enroll_whole = [&](std::size_t length, const std::string& source) {
    Connection conn(port_, nullptr, 5, source);
    return exchange(conn, enroll(length) + std::string(length, 'x'));
  };
  // 800 bytes arrived of this one hold 800 bytes of its group's 1000.
  std::unique_ptr<Connection> holder;
  auto refused = probe_once_held(
      holder,
      [&] {
        auto conn = std::make_unique<Connection>(port_, nullptr, 5, "127.0.0.1");
        EXPECT_TRUE(conn->send(enroll(1000) + std::string(800, 'x')));
        return conn;
      },
      [&] { return enroll_whole(300, "127.0.0.7"); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503) << "another address of the group, with room left in the budget";
  EXPECT_EQ(refused->body, "{\"error\":\"server_busy\"}\n");
  EXPECT_EQ(Connection::header("retry-after", refused->head), "1");

  auto elsewhere = enroll_whole(900, "127.0.1.1");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->status, 400) << "another group's enrollment was read";

  ASSERT_TRUE(holder->send(std::string(200, 'x')));
  auto held = holder->read_response();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status, 400);
  auto again = enroll_whole(900, "127.0.0.7");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 400) << "the group's share came back with the answer";
}

// Binary frames are skipped, and a skipped frame does not put off the hello's deadline.
TEST_F(ServerTest, BinaryFramesBeforeTheHelloDoNotKeepTheSocketOpen) {
  start();  // the hello is due within 1 s
  Connection agent(port_);
  ASSERT_TRUE(agent.websocket_upgrade());
  // One frame every 200 ms for up to five times the deadline.
  int sent = 0;
  for (; sent < 25 && !agent.wait_readable(200); ++sent) {
    if (!agent.send_frame(0x2, "binary")) break;
  }
  EXPECT_LT(sent, 25) << "the socket outlived five deadlines";
  EXPECT_FALSE(agent.read_frame().has_value());
  EXPECT_TRUE(agent.ended_by_peer());
}

// A peer that sends its close frame and goes away without reading the answer has closed the
// socket; the reset that the answer meets is not an error of its own.
TEST_F(ServerTest, AnAgentThatClosesWithoutReadingTheAnswerHasClosed) {
  start();
  Connection agent(port_);
  ASSERT_TRUE(agent.websocket_upgrade());
  ASSERT_TRUE(agent.send_frame(0x8, ""));
  ASSERT_TRUE(agent.wait_readable(5000));  // the answering close frame has come
  agent.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!contains(logs_.lines(), "controller_websocket_failed") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(contains(logs_.lines(), "WARN tarnex_controller: controller_websocket_failed error=json error: websocket closed"));
  EXPECT_FALSE(contains(logs_.lines(), "Connection reset by peer"));
}

// Limits under which no connection of a test ends by its own time-out: whatever ends, gave way.
ServerLimits patient_limits() {
  ServerLimits limits = short_limits();
  limits.request_head = 30s;
  limits.request_body = 30s;
  limits.keep_alive_idle = 30s;
  limits.websocket_handshake_read = 30s;
  return limits;
}

// A genuine short request on a new connection, tried until it is served or `deadline` passes: a
// connection that gives way may still be finishing what it was doing when the request comes.
std::optional<tarnex_testing::HttpAnswer> served_before(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  std::optional<tarnex_testing::HttpAnswer> answer;
  do {
    Connection next(port);
    if (next.send(get("/healthz"))) answer = next.read_response();
  } while ((!answer || answer->status != 200) && std::chrono::steady_clock::now() < deadline);
  return answer;
}

// The one place of the table (the cap is 1) is held by a connection in one state, and a genuine
// short request arrives: whatever has proven nothing gives way to it; an authenticated agent
// session and a verified admin request being served keep their place, and the newcomer is
// answered 503 and closed.
TEST_F(ServerTest, OnlyProvenWorkKeepsItsPlaceFromANewcomer) {
  ServerLimits limits = patient_limits();
  limits.max_connections = 1;
  TestAgent web{"agent-web", tarnex_core::identity::generate_agent_key_pair().value()};
  const std::string token = start_with_agent_and_admin_token(limits, web);
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const auto challenged = [&](Connection& c) {
    if (!c.websocket_upgrade() || !c.send_text(encode(hello(web)))) return std::string();
    auto frame = c.read_frame();
    if (!frame) return std::string();
    auto decoded = wire::decode_message(frame->payload);
    const auto* challenge = decoded ? decoded->payload.get_if<wire::WirePayload::AuthChallenge>() : nullptr;
    return challenge != nullptr ? challenge->nonce : std::string();
  };
  struct Case {
    const char* name;
    std::function<void(Connection&)> hold;
    bool keeps_place;
  };
  const Case cases[] = {
      {"an idle keep-alive connection",
       [&](Connection& c) { EXPECT_EQ(exchange(c, get("/healthz"))->status, 200); }, false},
      {"a keep-alive connection whose verified admin request was answered",
       [&](Connection& c) { EXPECT_EQ(exchange(c, get("/api/agents", bearer))->status, 200); }, false},
      {"a hello whose key has not proven itself",
       [&](Connection& c) { EXPECT_FALSE(challenged(c).empty()); }, false},
      {"an enrollment body in progress",
       [&](Connection& c) {
         auto go_on = exchange(c, "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                  "Content-Length: 900\r\n\r\n", true);
         ASSERT_TRUE(go_on.has_value());
         EXPECT_EQ(go_on->status, 100);
         EXPECT_TRUE(c.send(std::string(100, 'x')));
       },
       false},
      {"a client that does not read its answers",
       [&](Connection& c) {
         std::string requests;
         for (int i = 0; i < 300; ++i) requests += get("/admin/app.js");
         EXPECT_TRUE(c.send(requests));
       },
       false},
      {"an authenticated agent session",
       [&](Connection& c) {
         const std::string nonce = challenged(c);
         ASSERT_TRUE(c.send_text(encode(auth_response(web, nonce))));
         auto accepted = c.read_frame();
         ASSERT_TRUE(accepted.has_value());
         EXPECT_EQ(wire::decode_message(accepted->payload).value().payload.tag(), "auth_accepted");
       },
       true},
      {"a verified admin request whose body is being read",
       [&](Connection& c) {
         auto go_on = exchange(c, "POST /api/enrollment-tokens HTTP/1.1\r\nHost: x\r\n" + bearer +
                                      "Expect: 100-continue\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 14\r\n\r\n", true);
         ASSERT_TRUE(go_on.has_value());
         EXPECT_EQ(go_on->status, 100);
       },
       true},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::exchange(first, false)) restart(limits);
    Connection holder(port_);
    c.hold(holder);
    if (c.keeps_place) {
      Connection newcomer(port_);
      auto refused = newcomer.read_response();
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, 503);
      EXPECT_EQ(refused->body, "too many open connections");
      EXPECT_TRUE(newcomer.closed_by_peer());
      EXPECT_FALSE(holder.hung_up_within(0));
    } else {
      auto served = served_before(port_, std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(served->status, 200);
      EXPECT_TRUE(holder.hung_up_within(10'000)) << "the holder gave way";
    }
  }
  EXPECT_TRUE(contains(logs_.lines(), "WARN tarnex_controller: controller_connection_limit_reached max_connections=1"));
}

// A request whose answer the controller is making holds its place, whoever sent it, from its
// head on: not cut for a newcomer, which is answered 503, while the store it waits for is busy
// (another process holds the file), and it gets its answer once the store is free. Here an
// enrollment whose token check waits for the store, and a head whose admin token the store is
// asked about before its body is read.
TEST_F(ServerTest, ARequestBeingAnsweredIsNotDisplaced) {
  ServerLimits limits = patient_limits();
  limits.max_connections = 1;
  const auto keys = tarnex_core::identity::generate_agent_key_pair().value();
  const std::string body = R"({"token":"enroll-unknown","agent_id":"agent-new","name":"new","public_key":")" +
                           keys.public_key_hex + R"(","fingerprint":")" + keys.fingerprint + R"(","labels":[]})";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"an enrollment",
       "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       401},
      {"a head whose token is looked up",
       "POST /api/jobs/command HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer admin-guess\r\nContent-Length: 100\r\n\r\n",
       401},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::exchange(first, false)) {
      restart(limits);
    } else {
      start(limits);
    }
    RawDb holder = raw();
    holder.exec("BEGIN EXCLUSIVE");
    Connection answered(port_);
    ASSERT_TRUE(answered.send(c.request));
    // Lets the request reach the store; the order is all this pause is for.
    std::this_thread::sleep_for(200ms);
    Connection newcomer(port_);
    auto refused = newcomer.read_response();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "too many open connections");
    holder.exec("COMMIT");
    auto answer = answered.read_response();
    ASSERT_TRUE(answer.has_value()) << "the request being answered was cut";
    EXPECT_EQ(answer->status, c.status);
  }
}

// The fault behind genuine requests refused "too many open connections": peers that had proven
// nothing, each promising a body it never sent, held every place while their refusal was written
// and its body drained. An answer made from the head is the peer's wait, whatever the answer;
// so is the drain of a body refused to a verified request. Here each kind of refusal fills the
// table and stays (never sending the body), and then each kind of genuine work comes: all of it
// is served, every refused connection giving way in turn.
TEST_F(ServerTest, ConnectionsRefusedFromTheHeadGiveWayAtTheCap) {
  ServerLimits limits = patient_limits();
  limits.max_connections = 8;
  limits.body_budget = 1'000;
  TestAgent web{"agent-web", tarnex_core::identity::generate_agent_key_pair().value()};
  const std::string token = start_with_agent_and_admin_token(limits, web);
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const auto promising = [](const std::string& target, const std::string& extra, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  const auto post = [](const std::string& target, const std::string& extra, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  Connection creator(port_);
  auto created = exchange(creator, post("/api/enrollment-tokens", bearer, R"({"max_uses":100})"));
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 201);
  const std::string field = R"("token":")";
  const std::size_t at = created->body.find(field);
  ASSERT_NE(at, std::string::npos) << created->body;
  const std::string enrollment_token =
      created->body.substr(at + field.size(), created->body.find('"', at + field.size()) - at - field.size());

  struct Refused {
    const char* name;
    std::string head;
    int status;
  };
  const Refused refusals[] = {
      {"no token", promising("/api/jobs/command", "", 100), 401},
      {"a token the store does not know", promising("/api/jobs/command", "Authorization: Bearer admin-guess\r\n", 100),
       401},
      {"the agent socket path", promising("/api/agents/ws", "", 100), 405},
      {"a foreign transfer coding", "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       400},
      {"a public body beyond its limit", promising("/api/agents/enroll", "", 70'000), 413},
      {"a verified body beyond the body budget", promising("/api/jobs/command", bearer, 2'000), 503},
      {"a verified body beyond its limit", promising("/api/jobs/command", bearer, limits.body_limit + 1), 413},
      {"a head beyond its limit", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20'000, 'a'), 431},
  };
  int enrolled = 0;
  struct Genuine {
    const char* name;
    std::function<void()> served;
  };
  const Genuine genuine[] = {
      {"a listing",
       [&] {
         Connection c(port_);
         auto answer = exchange(c, get("/api/agents", bearer));
         ASSERT_TRUE(answer.has_value());
         EXPECT_EQ(answer->status, 200);
       }},
      {"an enrollment token's creation",
       [&] {
         Connection c(port_);
         auto answer = exchange(c, post("/api/enrollment-tokens", bearer, R"({"max_uses":1})"));
         ASSERT_TRUE(answer.has_value());
         EXPECT_EQ(answer->status, 201);
       }},
      {"an enrollment",
       [&] {
         const auto keys = tarnex_core::identity::generate_agent_key_pair().value();
         const std::string n = std::to_string(++enrolled);
         Connection c(port_);
         auto answer = exchange(c, post("/api/agents/enroll", "",
                                        R"({"token":")" + enrollment_token + R"(","agent_id":"agent-e)" + n +
                                            R"(","name":"e)" + n + R"(","public_key":")" + keys.public_key_hex +
                                            R"(","fingerprint":")" + keys.fingerprint + R"(","labels":[]})"));
         ASSERT_TRUE(answer.has_value());
         EXPECT_EQ(answer->status, 201) << answer->body;
       }},
      {"an agent session",
       [&] {
         Connection c(port_);
         ASSERT_TRUE(c.websocket_upgrade());
         EXPECT_EQ(answer_to_proof(c, web), "auth_accepted");
       }},
  };
  for (const Refused& refused : refusals) {
    SCOPED_TRACE(refused.name);
    for (const Genuine& work : genuine) {
      SCOPED_TRACE(work.name);
      std::vector<std::unique_ptr<Connection>> flood;
      for (std::size_t i = 0; i < limits.max_connections; ++i) {
        flood.push_back(std::make_unique<Connection>(port_));
        ASSERT_TRUE(flood.back()->send(refused.head));
        auto answer = flood.back()->read_response();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, refused.status);
      }
      work.served();
    }
  }
}

// A session the controller drops gives its place back at once, not when the session lets go of
// it: here the older session of an agent, replaced by its newer one while its heartbeat still
// waits for the store (another process holds the file), must not keep a newcomer out.
TEST_F(ServerTest, ADroppedSessionsPlaceComesFreeAtOnce) {
  ServerLimits limits = patient_limits();
  limits.max_connections = 2;
  TestAgent web{"agent-web", tarnex_core::identity::generate_agent_key_pair().value()};
  start(limits, [&](tarnex_store::SqliteStore& store) { insert_pending_agent(store, web, "web"); });
  RawDb holder = raw();
  holder.exec("BEGIN EXCLUSIVE");
  Connection older(port_);
  ASSERT_TRUE(older.websocket_upgrade());
  authenticate_and_beat(older, web);
  Connection newer(port_);
  ASSERT_TRUE(newer.websocket_upgrade());
  EXPECT_EQ(answer_to_proof(newer, web), "auth_accepted");
  EXPECT_TRUE(older.hung_up_within(10'000)) << "the older session is dropped";
  Connection newcomer(port_);
  auto served = exchange(newcomer, get("/healthz"));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
  holder.exec("COMMIT");
}

// The connection that gives way is the one the controller has waited on longest, judged from its
// last progress: one accepted later but waiting since longer goes before one accepted first.
TEST_F(ServerTest, TheConnectionWaitedOnLongestGivesWayNotTheFirstAccepted) {
  ServerLimits limits = patient_limits();
  limits.max_connections = 2;
  start(limits);
  Connection early(port_);
  EXPECT_EQ(exchange(early, get("/healthz"))->status, 200);
  // Its body is awaited from its head on.
  Connection body(port_);
  auto go_on = exchange(body, "POST /api/agents/enroll HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                              "Content-Length: 900\r\n\r\n", true);
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status, 100);
  // The first connection is busy again after that, and waits from then on.
  EXPECT_EQ(exchange(early, get("/healthz"))->status, 200);

  Connection newcomer(port_);
  EXPECT_EQ(exchange(newcomer, get("/healthz"))->status, 200);
  EXPECT_TRUE(body.hung_up_within(10'000));
  EXPECT_EQ(exchange(early, get("/healthz"))->status, 200);
}

// The cause of sessions failing at their first request under load: a connection accepted while
// its thread was busy, whose head already waited in its socket buffer, was taken for one that
// had sent nothing for longest and cut unanswered. Here its thread is held up on purpose while
// another connection of the same address comes (one connection without proven work per
// address): it keeps its place and is answered once its thread is free.
TEST_F(ServerTest, AHeadWaitingUnreadIsNotTakenForAnIdleConnection) {
  ServerLimits limits = patient_limits();
  limits.connections_waited_on_per_address = 1;
  limits.per_address_displaced_after = 0ms;
  // The end of the first agent session holds its worker up until the test lets it go.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool let_go = false;
    void release() {
      std::lock_guard lock(mutex);
      let_go = true;
      changed.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  on_agent_session_end_ = [hold] {
    std::unique_lock lock(hold->mutex);
    if (std::exchange(hold->holding, true)) return;
    hold->changed.notify_all();
    hold->changed.wait_for(lock, 30s, [&] { return hold->let_go; });
  };
  const std::unique_ptr<Hold, void (*)(Hold*)> let_go_at_exit(hold.get(), [](Hold* h) { h->release(); });
  start(limits);
  // Connections go to the two workers in turn: the first to the one that also accepts, the
  // second to the other, which its session's end holds up.
  Connection first(port_);
  EXPECT_EQ(exchange(first, get("/healthz"))->status, 200);
  Connection ended(port_);
  ASSERT_TRUE(ended.websocket_upgrade());
  ASSERT_TRUE(ended.send_text("not a hello"));
  {
    std::unique_lock lock(hold->mutex);
    ASSERT_TRUE(hold->changed.wait_for(lock, 20s, [&] { return hold->holding; }));
  }
  Connection third(port_);
  EXPECT_EQ(exchange(third, get("/healthz"))->status, 200);
  Connection waiting(port_);  // to the held-up worker
  ASSERT_TRUE(waiting.send(get("/api/controller/identity")));
  Connection newcomer(port_);
  EXPECT_EQ(exchange(newcomer, get("/healthz"))->status, 200);

  hold->release();
  auto identity = waiting.read_response();
  ASSERT_TRUE(identity.has_value()) << "the waiting head was cut";
  EXPECT_EQ(identity->status, 200);
}

// A peer that resets while its pipelined requests wait is released at once: no more of its
// requests are answered (here each would create an enrollment token).
TEST_F(ServerTest, APeerThatResetsGetsNoMoreAnswersMade) {
  const std::string token = start_with_admin_token();
  const std::string create = "POST /api/enrollment-tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"max_uses\":2}";
  Connection primer(port_);
  EXPECT_EQ(exchange(primer, create)->status, 201);
  {
    // The store waits for the file meanwhile, so that the reset comes while the first request
    // is still being answered.
    RawDb holder = raw();
    holder.exec("BEGIN EXCLUSIVE");
    Connection pipelining(port_);
    std::string requests;
    for (int i = 0; i < 100; ++i) requests += create;
    ASSERT_TRUE(pipelining.send(requests));
    pipelining.reset();
    holder.exec("COMMIT");
  }
  stop();
  const auto created = raw().rows("SELECT COUNT(*) FROM enrollment_tokens");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_LE(std::stoi(created.front()), 2) << "the primer's and at most the one being answered at the reset";
}

// How many of `connections` the controller has ended once `timeout_ms` has passed or one has
// ended. Which one ends is the controller's to judge by when it last waited on each, which a
// loaded machine may order otherwise than the test sent them.
std::size_t ended_within(const std::vector<Connection*>& connections, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t ended = 0;
  do {
    for (Connection* connection : connections) {
      if (connection->hung_up_within(20)) ++ended;
    }
  } while (ended == 0 && std::chrono::steady_clock::now() < deadline);
  return ended;
}

// Beyond its bound an address gives up a waiting connection only once it has kept the controller
// waiting a while (10 s unless set otherwise): a crowd of genuine clients behind one address that
// merely lags is not cut for its numbers. Set to nothing, one goes at once.
TEST_F(ServerTest, AnAddressBeyondItsBoundGivesWayOnlyOnceItsOldestHasWaited) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> after;
    std::size_t ended;
    int within_ms;
  };
  const Case cases[] = {
      {"by default", std::nullopt, 0, 1'000},
      {"with no wait", 0ms, 1, 10'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = patient_limits();
    limits.connections_waited_on_per_address = 2;
    if (c.after) limits.per_address_displaced_after = *c.after;
    restart(limits);
    Connection oldest(port_);
    EXPECT_EQ(exchange(oldest, get("/healthz"))->status, 200);
    Connection younger(port_);
    EXPECT_EQ(exchange(younger, get("/healthz"))->status, 200);
    Connection newcomer(port_);
    EXPECT_EQ(exchange(newcomer, get("/healthz"))->status, 200);
    EXPECT_EQ(ended_within({&oldest, &younger}, c.within_ms), c.ended);
  }
}

// Connections that have proven nothing share a memory budget whatever the cap: a newcomer that
// finds it spent displaces one that waited longer, and is served.
TEST_F(ServerTest, SilentConnectionsFitTheirMemoryBudget) {
  ServerLimits limits = patient_limits();
  limits.unproven_memory_budget = 3 * limits.unproven_connection_cost;
  start(limits);
  Connection first(port_);
  EXPECT_EQ(exchange(first, get("/healthz"))->status, 200);
  Connection second(port_);
  EXPECT_EQ(exchange(second, get("/healthz"))->status, 200);
  Connection third(port_);
  EXPECT_EQ(exchange(third, get("/healthz"))->status, 200);
  Connection newcomer(port_);
  EXPECT_EQ(exchange(newcomer, get("/healthz"))->status, 200);
  EXPECT_EQ(ended_within({&first, &second, &third}, 10'000), 1u);
}

// Connections of one address without proven work are bounded: one more displaces the one of them
// waited on longest, and the others go on.
TEST_F(ServerTest, WaitingConnectionsOfOneAddressAreBounded) {
  ServerLimits limits = short_limits();
  limits.request_head = 30s;
  limits.connections_waited_on_per_address = 2;
  limits.per_address_displaced_after = 0ms;
  start(limits);
  Connection silent(port_);
  Connection half(port_);
  ASSERT_TRUE(half.send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  Connection served(port_);
  EXPECT_EQ(exchange(served, get("/healthz"))->status, 200);
  EXPECT_TRUE(silent.closed_by_peer());
  auto rest = exchange(half, "\r\n");
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->status, 200);
}

TEST_F(ServerTest, IdleAndSlowPeersAreCutOffAndOthersStillServed) {
  start();
  Connection silent(port_);
  Connection half(port_);
  ASSERT_TRUE(half.send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  Connection served(port_);
  EXPECT_EQ(exchange(served, get("/healthz"))->status, 200);
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(half.closed_by_peer());
  // The keep-alive connection is closed after its idle time.
  EXPECT_TRUE(served.closed_by_peer());
  Connection agent(port_);
  ASSERT_TRUE(agent.websocket_upgrade());
  // An agent that never says hello is dropped without a close frame.
  EXPECT_EQ(agent.read_frame(), std::nullopt);
}

// A client that asks for answers and then stops reading them, without closing, holds its
// connection only for the time one answer may take to write; other clients are served meanwhile.
TEST_F(ServerTest, APeerThatStopsReadingIsCutAtTheWriteTime) {
  start();
  Connection stalled(port_);
  std::string requests;
  // Far more answer bytes than the socket buffers of both ends hold.
  for (int i = 0; i < 4000; ++i) requests += get("/admin/app.js");
  ASSERT_TRUE(stalled.send(requests));
  Connection served(port_);
  EXPECT_EQ(exchange(served, get("/healthz"))->status, 200);
  EXPECT_FALSE(stalled.hung_up_within(0));
  EXPECT_TRUE(stalled.hung_up_within(10'000));
}

TEST_F(ServerTest, GracefulStopClosesIdleConnectionsAndBoundsHalfSentRequests) {
  ServerLimits limits = short_limits();
  limits.request_head = 60s;
  start(limits);
  Connection idle(port_);
  EXPECT_EQ(exchange(idle, get("/healthz"))->status, 200);
  Connection half(port_);
  ASSERT_TRUE(half.send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  Connection agent(port_);
  ASSERT_TRUE(agent.websocket_upgrade());
  // Let the half-sent request be read up to where it stops.
  Connection probe(port_);
  EXPECT_EQ(exchange(probe, get("/healthz"))->status, 200);
  stop();
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->has_value()) << result_->error().message();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(half.closed_by_peer());
  EXPECT_TRUE(contains(logs_.lines(), "INFO tarnex_controller: controller_stopped"));
  Connection after(port_);
  EXPECT_FALSE(after.connected());
}

// A graceful stop waits only for HTTP requests under way: an idle keep-alive connection and an
// upgrade waiting for its hello are closed at once, and an agent session is not waited for (an
// upgraded connection is one from its upgrade on). Any of them waited for would hold the stop for
// its whole drain time.
TEST_F(ServerTest, AGracefulStopWaitsForNoIdleConnectionNorAgentSession) {
  ServerLimits limits = patient_limits();
  limits.drain = 40s;
  TestAgent web{"agent-web", tarnex_core::identity::generate_agent_key_pair().value()};
  struct Case {
    const char* name;
    std::function<void(Connection&)> open;
  };
  const Case cases[] = {
      {"an idle keep-alive connection",
       [&](Connection& c) { EXPECT_EQ(exchange(c, get("/healthz"))->status, 200); }},
      {"an upgrade waiting for its hello", [&](Connection& c) { ASSERT_TRUE(c.websocket_upgrade()); }},
      {"an agent session",
       [&](Connection& c) {
         ASSERT_TRUE(c.websocket_upgrade());
         EXPECT_EQ(answer_to_proof(c, web), "auth_accepted");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_ = false;
    port_ = 0;
    result_.reset();
    start(limits, [&](tarnex_store::SqliteStore& store) {
      if (store.list_agents().value().empty()) insert_pending_agent(store, web, "web");
    });
    Connection open(port_);
    c.open(open);
    stop_ = true;
    {
      std::unique_lock lock(mutex_);
      EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return result_.has_value(); }))
          << "the stop waited for the connection";
    }
    stop();
    ASSERT_TRUE(result_.has_value());
    EXPECT_TRUE(result_->has_value());
    EXPECT_TRUE(open.hung_up_within(10'000));
  }
}

TEST_F(ServerTest, StopThatAlreadyHoldsEndsAtOnce) {
  stop_ = true;
  start();
  stop();
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->has_value());
  EXPECT_TRUE(contains(logs_.lines(), "controller_stopped"));
}

TEST_F(ServerTest, APortInUseFailsAtBind) {
  start();
  auto store = tarnex_store::SqliteStore::open((dir_.path() / "second.db").string()).value();
  ControllerServerConfig second = config_;
  second.port = port_;
  auto result = run_controller_server(second, std::move(store), ControllerIdentity{}, [] { return true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ControllerError::Kind::Io);
  EXPECT_EQ(result.error().message(), "Address already in use");

  ControllerServerConfig unknown = config_;
  unknown.host = "host.invalid";
  auto store2 = tarnex_store::SqliteStore::open((dir_.path() / "third.db").string()).value();
  auto unresolved = run_controller_server(unknown, std::move(store2), ControllerIdentity{}, [] { return true; });
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().kind(), ControllerError::Kind::Io);
}

TEST_F(ServerTest, ServesAWholeAgentSessionEndToEnd) {
  TestAgent web{"agent-web", tarnex_core::identity::generate_agent_key_pair().value()};
  start(short_limits(), [&](tarnex_store::SqliteStore& store) {
    insert_pending_agent(store, web, "web");
    queue_command(store, web, "printf", "demo-ok", 30s);
  });
  Connection c(port_);
  ASSERT_TRUE(c.websocket_upgrade());
  auto next = [&] {
    auto frame = c.read_frame();
    EXPECT_TRUE(frame && frame->opcode == 0x1);
    return frame ? wire::decode_message(frame->payload).value() : wire::WireMessage{};
  };
  ASSERT_TRUE(c.send_text(encode(hello(web))));
  const auto challenge = next();
  const auto* nonce = challenge.payload.get_if<wire::WirePayload::AuthChallenge>();
  ASSERT_NE(nonce, nullptr);
  ASSERT_TRUE(c.send_frame(0x9, "ping"));  // answered by the socket layer, never seen by the session
  ASSERT_TRUE(c.send_frame(0x2, "binary"));
  ASSERT_TRUE(c.send_text(encode(auth_response(web, nonce->nonce))));
  auto pong_or_accept = c.read_frame();
  ASSERT_TRUE(pong_or_accept.has_value());
  if (pong_or_accept->opcode == 0xA) pong_or_accept = c.read_frame();
  EXPECT_EQ(wire::decode_message(pong_or_accept->payload).value().payload.tag(), "auth_accepted");
  ASSERT_TRUE(c.send_text(encode(heartbeat(web.id))));
  const auto task = next();
  EXPECT_EQ(task.correlation_id, "job-1-task-0");
  ASSERT_TRUE(c.send_text(encode(facts(web.id))));
  ASSERT_TRUE(c.send_text(encode(metrics(web.id))));
  ASSERT_TRUE(c.send_text(encode(chunk("job-1", "job-1-task-0", 0, "demo-ok"))));
  ASSERT_TRUE(c.send_text(encode(result("job-1", "job-1-task-0", 0))));
  auto close = c.read_frame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, "") << "a close frame without a status code";
  stop();
  EXPECT_EQ(raw().scalar("SELECT status FROM jobs WHERE id = 'job-1'"), "success");
  EXPECT_EQ(raw().scalar("SELECT body FROM job_output_chunks"), "demo-ok");
  EXPECT_EQ(raw().scalar("SELECT status FROM agents"), "online");
  EXPECT_FALSE(contains(logs_.lines(), "controller_websocket_failed"));
}

// A directory on a RAM filesystem when the machine has one (else the temp directory), removed
// with its content: a test that times the store's thread should not time the disk's syncs.
class RamDir {
 public:
  RamDir() {
    const bool ram = std::filesystem::is_directory("/dev/shm");
    std::string pattern = ((ram ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
                           "corvath-test-XXXXXX")
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
  }
  ~RamDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RamDir(const RamDir&) = delete;
  RamDir& operator=(const RamDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class BacklogServerTest : public ServerTest {
 protected:
  BacklogServerTest() { file_ = ram_.path() / "tarnex.db"; }
  // The server stops before its file goes.
  ~BacklogServerTest() override { stop(); }
  RamDir ram_;
};

// One job of 10,000 targets has expired undelivered. The job list and the sweep behind it each
// hold the store's thread for one short batch at a time, so a read of one agent sent while a
// job listing is in flight is answered at once, and the backlog is still finished in the
// background. The bound is generous: a sanitizer build on a busy machine answers in about
// 100 ms what a release build answers in a few, and the whole backlog in one piece held every
// read for minutes.
TEST_F(BacklogServerTest, ASingleAgentIsReadWhileTenThousandExpiredTargetsWait) {
  std::string token;
  start(short_limits(), [&](tarnex_store::SqliteStore& store) {
    token = create_admin_token(store).value().value();
    raw().exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO agents (id, name, public_key, fingerprint, status) "
        "SELECT printf('agent-%05d', i), printf('host-%05d', i), 'pk', printf('%016d', i), 'online' FROM n;"
        "INSERT INTO jobs (id, status, risk, approval_requirement, timeout_ms, command_program) "
        "VALUES ('job-big', 'queued', 'high', 'admin_confirmation', 5000, 'id');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO task_assignments (id, job_id, agent_id, nonce, payload_hash, signature, expires_at) "
        "SELECT printf('t-%05d', i), 'job-big', printf('agent-%05d', i), printf('n-%05d', i), 'p', 's', "
        "unixepoch() - 1 FROM n;"
        "COMMIT");
  });
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  Connection listing(port_);
  Connection single(port_);
  std::vector<double> waits;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(listing.send(get("/api/jobs", auth)));
    const auto sent = std::chrono::steady_clock::now();
    auto agent = exchange(single, get("/api/agents/agent-00001", auth));
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    ASSERT_TRUE(agent.has_value());
    EXPECT_EQ(agent->status, 200);
    auto listed = listing.read_response();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->status, 200);
  }
  std::sort(waits.begin(), waits.end());
  EXPECT_LT(waits[waits.size() / 2], 500.0) << "slowest " << waits.back() << " ms";

  bool finished = false;
  for (int i = 0; i < 600 && !finished; ++i) {
    finished = raw().scalar("SELECT status FROM jobs WHERE id = 'job-big'") == "failed";
    if (!finished) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM audit_events WHERE action = 'job_failed'"), "10000");
}

// A silent agent (a host without power, a frozen relay) holds its session only for as long as
// its task may stay silent plus the grace, counted from the last thing it sent: then the
// connection is dropped without a close frame and the target is failed at once.
TEST_F(ServerTest, ASilentAgentsSessionEndsAtItsSilenceBound) {
  TestAgent web{"agent-web", tarnex_core::identity::generate_agent_key_pair().value()};
  ServerLimits limits = short_limits();
  limits.websocket_silence_grace = 1s;
  start(limits, [&](tarnex_store::SqliteStore& store) {
    insert_pending_agent(store, web, "web");
    queue_command(store, web, "sleep", "60", 300ms);
  });
  Connection c(port_);
  ASSERT_TRUE(c.websocket_upgrade());
  ASSERT_TRUE(c.send_text(encode(hello(web))));
  auto challenge = c.read_frame();
  ASSERT_TRUE(challenge.has_value());
  const auto nonce = wire::decode_message(challenge->payload).value().payload.get_if<wire::WirePayload::AuthChallenge>()->nonce;
  ASSERT_TRUE(c.send_text(encode(auth_response(web, nonce))));
  ASSERT_TRUE(c.read_frame().has_value());
  ASSERT_TRUE(c.send_text(encode(heartbeat(web.id))));
  auto task = c.read_frame();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(wire::decode_message(task->payload).value().correlation_id, "job-1-task-0");
  // Each message starts the bound again; pings do not.
  for (std::uint64_t i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(c.send_text(encode(chunk("job-1", "job-1-task-0", i))));
  }
  const auto last_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send_frame(0x9, "ping"));
  auto next = c.read_frame();
  if (next && next->opcode == 0xA) next = c.read_frame();
  EXPECT_FALSE(next.has_value()) << "no close frame: nothing was confirmed";
  EXPECT_TRUE(c.ended_by_peer());
  EXPECT_GE(std::chrono::steady_clock::now() - last_sent, 1300ms);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (raw().scalar("SELECT status FROM jobs WHERE id = 'job-1'") != "failed" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(raw().scalar("SELECT status FROM jobs WHERE id = 'job-1'"), "failed");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM job_output_chunks"), "3");
  EXPECT_TRUE(contains(logs_.lines(), "WARN tarnex_controller: controller_websocket_failed error=json error: websocket read timed out"));
}

class TlsServerTest : public ServerTest {
 protected:
  void SetUp() override {
    tarnex_testing::write_file(dir_.path() / "cert.pem", key_.self_signed_pem());
    tarnex_testing::write_file(dir_.path() / "key.pem", key_.pkcs8_pem());
    ::chmod((dir_.path() / "key.pem").c_str(), 0600);
    config_.tls_cert = dir_.path() / "cert.pem";
    config_.tls_key = dir_.path() / "key.pem";
    client_ = SSL_CTX_new(TLS_client_method());
  }
  void TearDown() override { SSL_CTX_free(client_); }

  tarnex_testing::TestKey key_;
  SSL_CTX* client_ = nullptr;
};

TEST_F(TlsServerTest, ServesHttpsAndSurvivesPlainAndSilentClients) {
  ServerLimits limits = short_limits();
  limits.tls_handshake = 5s;
  start(limits);
  Connection silent(port_);  // connects over TCP and never starts a handshake
  {
    Connection plain(port_);
    ASSERT_TRUE(plain.send(get("/healthz")));
    EXPECT_TRUE(plain.closed_by_peer());
  }
  Connection secure(port_, client_);
  ASSERT_TRUE(secure.connected());
  auto answer = exchange(secure, get("/healthz"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(exchange(secure, get("/healthz"))->status, 200);
  stop();
  EXPECT_TRUE(contains(logs_.lines(), "WARN tarnex_controller: controller_tls_handshake_failed remote_addr=127.0.0.1:"));
}

TEST_F(TlsServerTest, AForeignKeyIsRefusedAfterTheBind) {
  tarnex_testing::TestKey foreign;
  tarnex_testing::write_file(dir_.path() / "key.pem", foreign.pkcs8_pem());
  auto store = tarnex_store::SqliteStore::open(file_.string()).value();
  auto result = run_controller_server(config_, std::move(store), ControllerIdentity{}, [] { return true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("tls error: invalid TLS certificate/key: ")) << result.error().message();
}

// The start-up around the serving loop, with key files in a data directory.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    const auto keys = tarnex_core::identity::generate_agent_key_pair().value();
    tarnex_testing::write_file(dir_.path() / "controller" / "controller_public.key", keys.public_key_hex + "\n");
    tarnex_testing::write_file(dir_.path() / "controller" / "controller_private.key", keys.private_key_hex);
    fingerprint_ = keys.fingerprint;
  }

  tarnex_testing::TempDir dir_;
  std::string fingerprint_;
};

TEST_F(StartupTest, PlainHttpIsAnnouncedWarnedAndAudited) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:0"},
      {"http://ctl.example:7700", "http://ctl.example:7700"},
      {"https://ctl.example", std::nullopt},
  };
  int audited = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("<none>"));
    ScopedLogCapture logs(LogProfile::Development);
    ControllerServerConfig config = local_config(dir_.path(), c.url);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto result = start_controller_server_until(config, [] { return true; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(out, "controller listening on 127.0.0.1:0\n" +
                       (c.url ? "controller external url: " + *c.url + "\n" : std::string()));
    const auto lines = logs.lines();
    EXPECT_TRUE(contains(lines, "controller_started bind_addr=127.0.0.1:0 external_url=" + c.url.value_or("") +
                                    " tls_enabled=false controller_fingerprint=" + fingerprint_));
    if (c.target) {
      ++audited;
      EXPECT_EQ(err, "WARNING: insecure HTTP controller URL enabled: " + *c.target +
                         "; HTTP is test-only and not encrypted; use HTTPS for product or production environments\n");
      EXPECT_TRUE(contains(lines, "WARN tarnex_controller: insecure_http_transport_enabled transport_target=" + *c.target));
    } else {
      EXPECT_EQ(err, "");
    }
    RawDb db(dir_.path() / "controller" / "tarnex.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM audit_events WHERE action = 'insecure_http_transport_enabled' AND "
                        "actor = 'controller' AND value_text = 'http_without_tls'"),
              std::to_string(audited));
  }
}

TEST_F(StartupTest, FailuresComeBeforeTheStoreIsTouched) {
  ControllerServerConfig half = local_config(dir_.path());
  half.tls_cert = "cert.pem";
  auto refused = start_controller_server_until(half, [] { return true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "tls error: --tls-cert and --tls-key must be provided together");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "controller" / "tarnex.db"));

  std::filesystem::remove(dir_.path() / "controller" / "controller_private.key");
  ControllerServerConfig config = local_config(dir_.path());
  auto missing = start_controller_server_until(config, [] { return true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace tarnex_controller::testing
