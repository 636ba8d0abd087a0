// What an attacker without the right credentials gets from a running controller and its agents:
// each attempt with the refusal it must meet, against the real binary on loopback.

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hostile_peer.h"
#include "loopback.h"
#include "tarnex/application/payload.h"
#include "tarnex/core/identity.h"
#include "tarnex/protocol/codec.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/net_client.h"
#include "tarnex/testing/scripted_peer.h"
#include "tarnex/testing/store_fixture.h"
#include "tarnex/testing/task_signing.h"
#include "tarnex/testing/tls_material.h"
#include "text_match.h"

namespace corvath_e2e {
namespace {

// Every admin route, each without a token, with a wrong one, and with the scheme in lower case.
TEST(SecurityMatrix, AdminRoutesRefuseEveryRequestWithoutTheAdminToken) {
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  struct Route {
    const char* method;
    const char* path;
  } const routes[] = {
      {"GET", "/api/agents"},
      {"GET", "/api/agents/web-01"},
      {"GET", "/api/agents/web-01/facts/latest"},
      {"GET", "/api/agents/web-01/metrics/latest"},
      {"GET", "/api/agents/web-01/drift/latest"},
      {"GET", "/api/agents/enroll"},
      {"PATCH", "/api/agents/web-01/labels"},
      {"POST", "/api/agents/web-01/revoke-key"},
      {"GET", "/api/jobs"},
      {"GET", "/api/jobs/job-1/output"},
      {"POST", "/api/jobs/command"},
      {"POST", "/api/jobs/runbook"},
      {"POST", "/api/jobs/drift-check"},
      {"GET", "/api/audit"},
      {"GET", "/api/enrollment-tokens"},
      {"POST", "/api/enrollment-tokens"},
      {"DELETE", "/api/enrollment-tokens/et-1"},
  };
  struct Credential {
    const char* name;
    std::vector<std::string> headers;
  } const credentials[] = {
      {"no token", {}},
      {"wrong token", {"Authorization: Bearer admin-00000000000000000000000000"}},
      {"lower-case scheme", {"Authorization: bearer " + controller.admin_token}},
  };
  for (const Route& route : routes) {
    for (const Credential& credential : credentials) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + ", " + credential.name);
      const HttpAnswer answer =
          http_request(controller.port, route.method, route.path, credential.headers, R"({"labels":[]})");
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  // The same token with the right scheme passes the gate: the refusals above are the token's.
  EXPECT_EQ(controller.admin("GET", "/api/agents").status, 200);
}

TEST(SecurityMatrix, EnrollmentTokenWorksOnce) {
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  const std::string token = controller.enrollment_token("1");
  const RunResult first = controller.enroll(token, "web-01");
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const RunResult second = controller.enroll(token, "web-02");
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("ERROR: http error: HTTP/1.1 400 Bad Request"), std::string::npos) << second.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "web-02" / "agent" / "agent.conf"));
  const std::string agents = controller.admin("GET", "/api/agents").body;
  EXPECT_NE(agents.find("\"name\":\"web-01\""), std::string::npos) << agents;
  EXPECT_EQ(agents.find("\"name\":\"web-02\""), std::string::npos) << agents;
  const std::string tokens = controller.admin("GET", "/api/enrollment-tokens").body;
  EXPECT_NE(tokens.find("\"max_uses\":1,\"used_count\":1,\"remaining_uses\":0"), std::string::npos) << tokens;
}

TEST(SecurityMatrix, RevokedAgentIsLockedOutOfItsNextSession) {
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  ASSERT_EQ(controller.enroll(controller.enrollment_token("1"), "web-01").exit_code, 0);
  const RunResult before = controller.corvath({"agent", "start", "--data-dir", "web-01", "--once"});
  ASSERT_EQ(before.exit_code, 0) << before.err;

  const std::string agent_id = capture(controller.admin("GET", "/api/agents").body, "\"id\":\"([^\"]+)\"");
  ASSERT_EQ(controller.admin("POST", "/api/agents/" + agent_id + "/revoke-key").status, 200);

  const RunResult after = controller.corvath({"agent", "start", "--data-dir", "web-01", "--once"});
  EXPECT_NE(after.exit_code, 0) << after.out;
  EXPECT_EQ(after.out.find("agent heartbeat sent"), std::string::npos) << after.out;
  const std::string audit = controller.admin("GET", "/api/audit").body;
  EXPECT_NE(audit.find("\"action\":\"websocket_unknown_agent\",\"actor\":\"system\",\"target\":\"" + agent_id + "\""),
            std::string::npos)
      << audit;
}

// The same key file is refused while its group may read it, and taken once it is the owner's.
TEST(SecurityMatrix, TlsKeyWithGroupBitsIsRefused) {
  TempDir dir;
  const RunOptions in_dir{.cwd = dir.path()};
  ASSERT_EQ(run_corvath({"controller", "init", "--data-dir", "ctl"}, in_dir).exit_code, 0);
  const tarnex_testing::TestKey key;
  const auto cert = dir.path() / "cert.pem";
  const auto key_file = dir.path() / "key.pem";
  std::ofstream(cert) << key.self_signed_pem();
  std::ofstream(key_file) << key.pkcs8_pem();
  ASSERT_EQ(::chmod(key_file.c_str(), 0640), 0);
  const std::uint16_t port = free_port();
  const std::vector<std::string> start{"controller", "start",      "--host",     "127.0.0.1",     "--port",
                                       std::to_string(port), "--data-dir", "ctl",        "--tls-cert",
                                       cert.string(),        "--tls-key",  key_file.string()};
  const RunResult refused = run_corvath(start, in_dir);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("TLS private key file must not be readable, writable, or executable by group/other: " +
                             key_file.string()),
            std::string::npos)
      << refused.err;

  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  BackgroundCorvath accepted(start, dir.path() / "controller.err", in_dir);
  EXPECT_TRUE(accepted.wait_for_output("controller listening on 127.0.0.1:" + std::to_string(port), kWaitBoundMs))
      << accepted.out() << tarnex_testing::read_file(dir.path() / "controller.err");
}


// What a flood of one connection came to: the bytes sent before the controller answered, what
// it answered, and whether it then ended the connection.
struct FloodOutcome {
  std::size_t sent = 0;
  std::string answer;
  bool closed = false;
};

// Sends `head`, then `piece` again and again until the controller answers or `bound` bytes have
// gone; then reads the answer to the end of the connection.
FloodOutcome flood(std::uint16_t port, const std::string& head, const std::string& piece, std::size_t bound) {
  FloodOutcome out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    for (pollfd answered{fd, POLLIN, 0}; out.sent < bound && ::poll(&answered, 1, 0) == 0;) {
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.answer.append(buffer, static_cast<std::size_t>(n));
    out.closed = n == 0 || errno == ECONNRESET;
  }
  ::close(fd);
  return out;
}

// The resident memory of a process in KiB, 0 when it cannot be read.
std::size_t resident_kib(pid_t pid) {
  const std::string status = tarnex_testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\nVmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 7));
}

// Requests that would make the controller hold ever more of what the peer sends: each is
// refused after a bounded number of bytes, the connection ends, nothing sent after the refused
// request is served, and the controller's memory stays where it was.
TEST(SecurityMatrix, FloodsOfOneRequestAreRefusedWithinBoundedMemory) {
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  const std::string chunked = "POST /api/agents/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Attack {
    const char* name;
    std::string head;
    std::string piece;  // sent again and again after the head
    int status;
  } const attacks[] = {
      {"trailer flood", chunked + "2\r\n{}\r\n0\r\n", "X-Trailer: " + std::string(1000, 't') + "\r\n", 431},
      {"chunk-extension flood", chunked + "1", ";ext=" + std::string(1000, 'e'), 431},
      {"body in a coding other than chunked",
       "POST /api/agents/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
  };
  // Enough that a controller that kept it all would show it; the controller answers within the
  // header limit and then reads on for a few MiB before it closes.
  const std::size_t bound = 64u << 20;
  const std::size_t at_rest = resident_kib(controller.pid());
  ASSERT_GT(at_rest, 0u);
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    const FloodOutcome outcome = flood(controller.port, attack.head, attack.piece, bound);
    EXPECT_LT(outcome.sent, bound) << "no answer while the peer sent " << bound << " bytes";
    EXPECT_TRUE(outcome.answer.starts_with("HTTP/1.1 " + std::to_string(attack.status) + " ")) << outcome.answer;
    EXPECT_EQ(outcome.answer.find("HTTP/1.1 ", 1), std::string::npos) << "more than one answer: " << outcome.answer;
    EXPECT_TRUE(outcome.closed);
    EXPECT_LT(resident_kib(controller.pid()), at_rest + 32 * 1024);
  }
  EXPECT_EQ(http_request(controller.port, "GET", "/healthz", {}).status, 200);
}

// Each way of breaking the handshake, from the point of the session where it happens: the
// controller records the one security event named and drops the connection, with no close
// frame and no log line. A genuine agent's session closes with a close frame, which shows that
// the peer would see one.
TEST(SecurityMatrix, HandshakeViolationsAreRecordedAndDroppedWithoutACloseFrame) {
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  ASSERT_TRUE(controller.enroll_agents({"web-01", "web-02"}));
  const EnrolledAgent agent = read_enrolled_agent(dir.path() / "web-01");
  const EnrolledAgent other = read_enrolled_agent(dir.path() / "web-02");
  RawDb db(controller.database());

  using Payload = wire::WirePayload;
  std::string upper_fingerprint = agent.fingerprint;
  std::transform(upper_fingerprint.begin(), upper_fingerprint.end(), upper_fingerprint.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Where the peer departs from the protocol: at its first message, in answer to the
  // challenge, or after it was accepted.
  enum class Stage { First, AnswerToChallenge, AfterAccepted };
  struct Violation {
    const char* name;
    Stage stage;
    std::function<Payload(const std::string& nonce)> message;
    const char* action;
    std::string target;
  } const violations[] = {
      {"heartbeat before the hello", Stage::First,
       [&](const std::string&) { return Payload::Heartbeat{agent.id, "online"}; }, "websocket_expected_agent_hello",
       "unknown"},
      {"hello of an unknown agent", Stage::First,
       [&](const std::string&) { return Payload::AgentHello{"agent-nobody", agent.fingerprint}; },
       "websocket_unknown_agent", "agent-nobody"},
      {"hello with the fingerprint in upper case", Stage::First,
       [&](const std::string&) { return Payload::AgentHello{agent.id, upper_fingerprint}; },
       "websocket_fingerprint_mismatch", agent.id},
      {"hello with another agent's fingerprint", Stage::First,
       [&](const std::string&) { return Payload::AgentHello{agent.id, other.fingerprint}; },
       "websocket_fingerprint_mismatch", agent.id},
      {"heartbeat instead of the auth response", Stage::AnswerToChallenge,
       [&](const std::string&) { return Payload::Heartbeat{agent.id, "online"}; }, "websocket_expected_auth_response",
       agent.id},
      {"challenge signed with another agent's key", Stage::AnswerToChallenge,
       [&](const std::string& nonce) { return Payload::AuthResponse{nonce, sign(other, nonce)}; },
       "websocket_invalid_signature", agent.id},
      {"another nonce, signed with the right key", Stage::AnswerToChallenge,
       [&](const std::string&) { return Payload::AuthResponse{"challenge-other", sign(agent, "challenge-other")}; },
       "websocket_invalid_signature", agent.id},
      {"signature that is not hexadecimal", Stage::AnswerToChallenge,
       [&](const std::string& nonce) { return Payload::AuthResponse{nonce, std::string(128, 'z')}; },
       "websocket_invalid_signature", agent.id},
      {"heartbeat naming another agent", Stage::AfterAccepted,
       [&](const std::string&) { return Payload::Heartbeat{other.id, "online"}; }, "websocket_invalid_heartbeat",
       agent.id},
      {"facts instead of the heartbeat", Stage::AfterAccepted,
       [&](const std::string&) { return Payload::FactsSnapshot{agent.id, "{}"}; }, "websocket_invalid_heartbeat",
       agent.id},
  };
  for (const Violation& violation : violations) {
    SCOPED_TRACE(violation.name);
    const std::size_t before = security_events(db).size();
    ScriptedAgent peer(controller.port, agent);
    ASSERT_TRUE(peer.upgraded());
    std::string nonce;
    if (violation.stage == Stage::AnswerToChallenge) {
      nonce = peer.hello();
      ASSERT_NE(nonce, "");
    }
    if (violation.stage == Stage::AfterAccepted) {
      ASSERT_TRUE(peer.authenticate());
    }
    ASSERT_TRUE(peer.send(violation.message(nonce)));
    EXPECT_TRUE(peer.dropped_without_close_frame());
    // A peer that has not authenticated is cut at once and its event written after: the event
    // is looked for until it is there.
    std::vector<std::string> events;
    ASSERT_TRUE(eventually([&] {
      events = security_events(db);
      return events.size() > before;
    }));
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back(), std::string(violation.action) + "|system|" + violation.target);
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM agents WHERE last_seen_at IS NOT NULL"), "0");

  ScriptedAgent genuine(controller.port, agent);
  ASSERT_TRUE(genuine.upgraded());
  ASSERT_TRUE(genuine.authenticate());
  ASSERT_TRUE(genuine.send(Payload::Heartbeat{agent.id, "online"}));
  ASSERT_TRUE(genuine.send(Payload::FactsSnapshot{agent.id, "{}"}));
  ASSERT_TRUE(genuine.send(Payload::MetricsSnapshot{agent.id, "{}"}));
  EXPECT_EQ(genuine.next_opcode(), 0x8);
  EXPECT_EQ(db.scalar("SELECT status FROM agents WHERE id = '" + agent.id + "'"), "online");
  EXPECT_EQ(controller.log().find("controller_websocket_failed"), std::string::npos) << controller.log();
}

// A command job whose only effect is a file named after the job in `ran_dir`: a task that the
// agent refused leaves no file behind. `more_fields` are further members of the request, each
// with its leading comma.
void create_marker_job(const RunningController& controller, const std::string& job, const std::string& agent_id,
                       const std::filesystem::path& ran_dir, const std::string& more_fields = "") {
  const HttpAnswer created = controller.admin(
      "POST", "/api/jobs/command",
      R"({"job_id":")" + job + R"(","target_agent_ids":[")" + agent_id +
          R"("],"program":"sh","args":["-c","echo ran >> )" + (ran_dir / job).string() +
          R"("],"timeout_seconds":10,"confirmed_high_risk":true)" + more_fields + "}");
  ASSERT_EQ(created.status, 201) << created.body;
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}


// What the controller holds after the agent refused the task of `job`: the agent's one security
// event with the refusal's text since `before`, no output, and the job failed for the refusal.
void expect_refused(RawDb& db, const std::vector<std::string>& before, const std::string& job,
                    const std::string& agent_id, const std::string& detail) {
  std::vector<std::string> events;
  ASSERT_TRUE(eventually([&] {
    events = security_events(db, "action, actor, target, value_text");
    return events.size() > before.size();
  }));
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before.size()));
  EXPECT_EQ(events, std::vector<std::string>{"task_verification_failed|agent|" + agent_id + "|detail=" + detail});
  EXPECT_EQ(db.scalar("SELECT count(*) FROM job_output_chunks WHERE job_id = '" + job + "'"), "0");
  // The refusal and the job's finish are written one after the other.
  EXPECT_TRUE(eventually([&] { return db.scalar("SELECT status FROM jobs WHERE id = '" + job + "'") == "failed"; }));
  EXPECT_EQ(db.scalar("SELECT value_text FROM audit_events WHERE action = 'job_failed' AND target = '" + job + "'"),
            "agent_id=" + agent_id + ",reason=refused");
}

// Tasks changed in the controller's store after they were signed, each delivered to the agent
// by the controller's own session: the agent refuses every one, runs nothing and reports one
// security event. The same job untouched runs, which shows that the rows fail for their change.
// An expiry moved into the past is caught before delivery: the controller sends nothing and
// fails the job itself.
TEST(SecurityMatrix, AgentRefusesTamperedTasksAndRunsNothing) {
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  ASSERT_TRUE(controller.enroll_agents({"web-01", "web-02"}));
  const std::filesystem::path ran = dir.path() / "ran";
  std::filesystem::create_directory(ran);
  RawDb db(controller.database());

  struct Tampering {
    const char* job;
    const char* name;
    const char* target;  // the agent the job was made for
    const char* change;  // SQL run on the stored job, with ?job for its id
    const char* detail;        // the agent's refusal; none when the task is never delivered
    const char* request = "";  // more members of the job's request, each with its leading comma
  } const tamperings[] = {
      {"job-text", "one byte of the signed text", "agent-web-01",
       "UPDATE task_assignments SET payload_hash = substr(payload_hash, 1, length(payload_hash) - 1) || 'X' "
       "WHERE job_id = ?job",
       "task envelope signature is invalid"},
      {"job-args", "one byte of the signed command", "agent-web-01",
       "UPDATE jobs SET command_args_json = replace(command_args_json, 'job-args', 'job-argX') WHERE id = ?job",
       "task envelope signature is invalid"},
      {"job-expired", "expiry moved into the past", "agent-web-01",
       "UPDATE task_assignments SET expires_at = unixepoch() - 60 WHERE job_id = ?job", nullptr},
      {"job-other", "task signed for another agent, handed to this one", "agent-web-02",
       "UPDATE task_assignments SET agent_id = 'agent-web-01' WHERE job_id = ?job",
       "task envelope signature is invalid"},
      // A task signed to expire at once, replayed with a later expiry: the expiry is signed.
      {"job-replayed", "expired task replayed with a later expiry", "agent-web-01",
       "UPDATE task_assignments SET expires_at = unixepoch() + 3600 WHERE job_id = ?job",
       "task envelope signature is invalid", R"(,"expires_in_seconds":0)"},
      {"job-timeout", "time-out raised", "agent-web-01", "UPDATE jobs SET timeout_ms = 3600000 WHERE id = ?job",
       "task envelope signature is invalid"},
      {"job-nonce", "nonce changed", "agent-web-01",
       "UPDATE task_assignments SET nonce = nonce || '-again' WHERE job_id = ?job",
       "task envelope signature is invalid"},
  };
  for (const Tampering& tampering : tamperings) {
    SCOPED_TRACE(tampering.name);
    create_marker_job(controller, tampering.job, tampering.target, ran, tampering.request);
    std::string change = tampering.change;
    change.replace(change.find("?job"), 4, std::string("'") + tampering.job + "'");
    db.exec(change);
    ASSERT_EQ(db.scalar("SELECT changes()"), "1");
    const std::vector<std::string> before = security_events(db, "action, actor, target, value_text");

    const RunResult session = controller.corvath({"agent", "start", "--data-dir", "web-01", "--once"});
    EXPECT_EQ(session.exit_code, 0) << session.err;
    EXPECT_EQ(session.out, "agent heartbeat sent\n");
    if (tampering.detail != nullptr) {
      expect_refused(db, before, tampering.job, "agent-web-01", tampering.detail);
    } else {
      EXPECT_EQ(security_events(db, "action, actor, target, value_text"), before);
      EXPECT_EQ(db.scalar(std::string("SELECT status FROM jobs WHERE id = '") + tampering.job + "'"), "failed");
      EXPECT_EQ(db.rows(std::string("SELECT action, value_text FROM audit_events WHERE target = '") + tampering.job +
                        "' AND action IN ('job_started', 'job_failed')"),
                std::vector<std::string>{"job_failed|agent_id=agent-web-01,reason=expired"});
    }
    EXPECT_EQ(files_in(ran), std::vector<std::string>{});
  }

  create_marker_job(controller, "job-untouched", "agent-web-01", ran);
  ASSERT_EQ(controller.corvath({"agent", "start", "--data-dir", "web-01", "--once"}).exit_code, 0);
  EXPECT_EQ(tarnex_testing::read_file(ran / "job-untouched"), "ran\n");
  EXPECT_TRUE(eventually([&] { return db.scalar("SELECT status FROM jobs WHERE id = 'job-untouched'") == "success"; }));
}

// The controller delivers a finished task again, as a controller whose store was rolled back
// or tampered with would: the agent process that ran it refuses the repeat by its nonce.
TEST(SecurityMatrix, AgentRefusesATaskDeliveredAgainToTheSameProcess) {
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  ASSERT_TRUE(controller.enroll_agents({"web-01"}));
  const std::filesystem::path ran = dir.path() / "ran";
  std::filesystem::create_directory(ran);
  RawDb db(controller.database());
  create_marker_job(controller, "job-replay", "agent-web-01", ran);

  // Sessions back to back in one process, which holds the nonces it accepted.
  BackgroundCorvath agent({"agent", "start", "--data-dir", "web-01", "--heartbeat-interval-seconds", "0"},
                          dir.path() / "agent.err", RunOptions{.cwd = dir.path()});
  const std::string line = "agent heartbeat sent\n";
  ASSERT_TRUE(agent.wait_for_output(line, kWaitBoundMs)) << tarnex_testing::read_file(dir.path() / "agent.err");
  ASSERT_TRUE(eventually([&] { return db.scalar("SELECT status FROM jobs WHERE id = 'job-replay'") == "success"; }));
  const std::vector<std::string> before = security_events(db, "action, actor, target, value_text");
  db.exec(
      "BEGIN; DELETE FROM job_targets WHERE job_id = 'job-replay';"
      " UPDATE jobs SET status = 'running' WHERE id = 'job-replay'; COMMIT;");

  // A session that starts after the change is offered the task again: the one under way when
  // the change was made may have missed it, so wait for two more sessions.
  std::size_t sessions = 0;
  for (std::size_t at = agent.out().find(line); at != std::string::npos; at = agent.out().find(line, at + 1)) {
    ++sessions;
  }
  std::string expected;
  for (std::size_t i = 0; i < sessions + 2; ++i) expected += line;
  ASSERT_TRUE(agent.wait_for_output(expected, kWaitBoundMs)) << tarnex_testing::read_file(dir.path() / "agent.err");
  expect_refused(db, before, "job-replay", "agent-web-01", "task envelope nonce was already used");
  EXPECT_EQ(tarnex_testing::read_file(ran / "job-replay"), "ran\n");
}

// What an agent sent a stand-in controller after it was handed a task.
struct AfterTask {
  std::vector<std::string> tags;  // the tag of each message, in order
  std::string security_detail;    // the detail of the security event among them
};

// The two connections of one agent session with a stand-in controller: it serves the identity
// document of `controller`, authenticates the agent without looking, hands it `task` and
// records in `after` what the agent sends back. Once the agent reports a security event the
// stand-in closes, as the real controller does when it has stored the event; the agent waits
// for that close before it ends its session.
std::vector<tarnex_cli_test::ScriptedPeer::Handler> task_session(const std::string& controller_public_key,
                                                                 const std::string& controller_fingerprint,
                                                                 const wire::WirePayload::TaskAssignment& task,
                                                                 AfterTask& after) {
  using tarnex_cli_test::PeerConnection;
  using Payload = wire::WirePayload;
  auto encode = [](Payload payload) {
    return *wire::encode_message(wire::WireMessage{1, "msg-c", "corr-c", std::nullopt, 1, std::move(payload)});
  };
  return {[=](PeerConnection& c) {
            c.read_request();
            c.respond(200, "OK",
                      R"({"controller_public_key":")" + controller_public_key + R"(","controller_fingerprint":")" +
                          controller_fingerprint + R"("})");
          },
          [=, &after](PeerConnection& c) {
            if (!c.read_request() || !c.accept_websocket()) return;
            c.ws_read();  // hello
            c.ws_write(encode(Payload::AuthChallenge{"challenge-1"}));
            c.ws_read();  // auth response
            c.ws_write(encode(Payload::AuthAccepted{}));
            for (int i = 0; i < 3; ++i) c.ws_read();  // heartbeat, facts, metrics
            c.ws_write(encode(task));
            while (auto text = c.ws_read()) {
              auto message = wire::decode_message(*text);
              after.tags.push_back(message ? std::string(message->payload.tag()) : "undecodable");
              if (const auto* event = message ? message->payload.get_if<Payload::SecurityEvent>() : nullptr) {
                after.security_detail = event->detail;
                c.ws_close("");
                break;
              }
            }
          }};
}

// A command task whose only effect is a file named after the job in `ran_dir`, addressed to
// `agent_id` and carrying `signature` over its signed text.
wire::WirePayload::TaskAssignment marker_task(const std::string& job, const std::string& agent_id,
                                              const std::filesystem::path& ran_dir, const std::string& signature) {
  const std::vector<std::string> args{"-c", "echo ran >> " + (ran_dir / job).string()};
  const std::string signed_text = tarnex_application::command_payload_hash("sh", args, agent_id, 0);
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return {{job, "task-" + job, agent_id, now_ms, now_ms + 300000, "nonce-" + job, signed_text, signature},
          wire::CommandTaskWire{"sh", args, 10000, 65536}};
}

// A controller key of small order lets anyone sign anything with a made-up signature: the
// agent that pinned such a key still refuses a task signed that way. The real controller will
// not start with a public key that is not its private key's pair, so a stand-in enrolls the
// agent with the small-order key and then hands it the forged task.
TEST(SecurityMatrix, AgentRefusesATaskForgedForASmallOrderControllerKey) {
  using tarnex_cli_test::PeerConnection;
  using tarnex_cli_test::ScriptedPeer;
  const std::string small_order_key = "01" + std::string(62, '0');
  const std::string small_order_fingerprint = *tarnex_core::identity::fingerprint_public_key(small_order_key);
  const std::string forged_signature = "01" + std::string(126, '0');
  TempDir dir;
  const std::filesystem::path ran = dir.path() / "ran";
  std::filesystem::create_directory(ran);

  AfterTask after;
  std::vector<ScriptedPeer::Handler> script{[&](PeerConnection& c) {
    c.read_request();
    c.respond(201, "Created",
              R"({"agent_id":"agent-web-01","controller_public_key":")" + small_order_key +
                  R"(","controller_fingerprint":")" + small_order_fingerprint + R"("})");
  }};
  for (auto& handler : task_session(small_order_key, small_order_fingerprint,
                                    marker_task("job-forged", "agent-web-01", ran, forged_signature), after)) {
    script.push_back(std::move(handler));
  }
  ScriptedPeer peer(tarnex_cli_test::PeerTransport::Plain, std::move(script));
  const RunOptions in_dir{.cwd = dir.path()};
  const RunResult enrolled = run_corvath(
      {"agent", "init", "--url", peer.url(), "--token", "t", "--name", "web-01", "--data-dir", "web-01"}, in_dir);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  EXPECT_NE(enrolled.out.find(small_order_fingerprint), std::string::npos) << enrolled.out;

  const RunResult session = run_corvath({"agent", "start", "--data-dir", "web-01", "--once"}, in_dir);
  EXPECT_EQ(session.exit_code, 0) << session.err;
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(after.tags, std::vector<std::string>{"security_event"});
  EXPECT_EQ(after.security_detail, "task envelope signature is invalid");
  EXPECT_EQ(files_in(ran), std::vector<std::string>{});
}

// The real controller never addresses a task to one agent and delivers it to another, so a
// stand-in controller does: it authenticates the agent without looking, then hands it a task
// that is correctly signed for another agent. The agent refuses it by its address.
TEST(SecurityMatrix, AgentRefusesATaskAddressedToAnotherAgent) {
  using tarnex_cli_test::ScriptedPeer;
  TempDir dir;
  const auto controller_key = *tarnex_core::identity::generate_agent_key_pair();
  const auto agent_key = *tarnex_core::identity::generate_agent_key_pair();
  const std::filesystem::path ran = dir.path() / "ran";
  std::filesystem::create_directory(ran);
  auto task = marker_task("job-elsewhere", "agent-web-02", ran, "");
  task.envelope.signature = tarnex_cli_test::sign_task(task.envelope, task.task, controller_key.private_key_hex);

  AfterTask after;
  ScriptedPeer peer(tarnex_cli_test::PeerTransport::Plain,
                    task_session(controller_key.public_key_hex, controller_key.fingerprint, task, after));
  tarnex_testing::write_file(dir.path() / "web-01" / "agent" / "agent.conf",
                             "url=" + peer.url() + "\nagent_id=agent-web-01\nfingerprint=" + agent_key.fingerprint +
                                 "\ncontroller_fingerprint=" + controller_key.fingerprint + "\n");
  tarnex_testing::write_file(dir.path() / "web-01" / "agent" / "agent_private.key", agent_key.private_key_hex + "\n");
  for (const char* file : {"agent.conf", "agent_private.key"}) {
    ASSERT_EQ(::chmod((dir.path() / "web-01" / "agent" / file).c_str(), 0600), 0);
  }

  const RunResult session = run_corvath({"agent", "start", "--data-dir", "web-01", "--once"}, {.cwd = dir.path()});
  EXPECT_EQ(session.exit_code, 0) << session.err;
  ASSERT_TRUE(peer.finish());
  EXPECT_EQ(after.tags, std::vector<std::string>{"security_event"});
  EXPECT_EQ(after.security_detail, "task envelope target agent mismatch");
  EXPECT_EQ(files_in(ran), std::vector<std::string>{});
}

// A stand-in controller whose enrollment answer smuggles a line into agent.conf through the
// agent id: the agent refuses the answer, names the value, and writes no file at all, so the
// smuggled line can never make it open another CA file.
TEST(SecurityMatrix, AgentRefusesAnEnrollmentAnswerThatWouldAddLinesToItsConfiguration) {
  using tarnex_cli_test::PeerConnection;
  using tarnex_cli_test::ScriptedPeer;
  TempDir dir;
  const auto controller_key = *tarnex_core::identity::generate_agent_key_pair();
  bool asked = false;
  ScriptedPeer peer(tarnex_cli_test::PeerTransport::Plain, {[&](PeerConnection& c) {
                      auto request = c.read_request();
                      asked = request && request->method == "POST" && request->target == "/api/agents/enroll";
                      c.respond(201, "Created",
                                R"({"agent_id":"agent-web-01\ntls_ca_cert=/etc/shadow","controller_public_key":")" +
                                    controller_key.public_key_hex + R"(","controller_fingerprint":")" +
                                    controller_key.fingerprint + R"("})");
                    }});
  const RunResult init = run_corvath(
      {"agent", "init", "--url", peer.url(), "--token", "t", "--name", "web-01", "--data-dir", "web-01"},
      {.cwd = dir.path()});
  ASSERT_TRUE(peer.finish());
  EXPECT_TRUE(asked);
  EXPECT_EQ(init.exit_code, 2);
  EXPECT_EQ(init.out, "");
  // After the plain-HTTP warning line.
  EXPECT_TRUE(init.err.ends_with(
      "\nERROR: http error: enrollment answer has an invalid agent_id: \"agent-web-01\\ntls_ca_cert=/etc/shadow\" "
      "(it holds a control character); the controller may have enrolled this agent: its key is kept, and running "
      "the same agent init again, or with a new token, completes the enrollment\n"))
      << init.err;
  // A 201 may mean a stored agent, so the key stays staged; nothing of the answer was written.
  const std::filesystem::path agent_dir = dir.path() / "web-01" / "agent";
  auto names = files_in(agent_dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.conf.tmp", "agent_init.lock", "agent_private.key.tmp"}));
  EXPECT_EQ(tarnex_testing::read_file(agent_dir / "agent.conf.tmp").find("tls_ca_cert"), std::string::npos);
}

// Peers that keep to the protocol's form but not to its bounds, each against the real
// controller: what each attack may add to the security events, and the newest events after it.
// The flood spends the loopback address's budget of refusals before authentication for the
// minute, so it stays the last row that causes such a refusal.
TEST(SecurityMatrix, AgentSessionAbuseIsBoundedAndRecorded) {
  using Payload = wire::WirePayload;
  TempDir dir;
  RunningController controller(dir);
  ASSERT_TRUE(controller.started);
  ASSERT_TRUE(controller.enroll_agents({"web-01"}));
  const EnrolledAgent agent = read_enrolled_agent(dir.path() / "web-01");
  RawDb db(controller.database());

  // The snapshots that end a genuine session without a task: the controller closes it with a
  // close frame.
  auto finish_session = [&](ScriptedAgent& peer, const std::string& facts_body) {
    ASSERT_TRUE(peer.send(Payload::FactsSnapshot{agent.id, facts_body}));
    ASSERT_TRUE(peer.send(Payload::MetricsSnapshot{agent.id, R"({"load":1})"}));
    EXPECT_EQ(peer.next_opcode(), 0x8);
  };
  struct Attack {
    const char* name;
    std::function<void()> play;
    std::size_t most;                 // security events the attack may add
    std::vector<std::string> newest;  // the newest of them afterwards, oldest first
  };
  const Attack attacks[] = {
      {"a second session of an enrolled agent while its first is open",
       [&] {
         ScriptedAgent first(controller.port, agent);
         ASSERT_TRUE(first.upgraded());
         ASSERT_TRUE(first.authenticate());
         ASSERT_TRUE(first.send(Payload::Heartbeat{agent.id, "online"}));
         // The heartbeat is handled before the session reads on, but nothing tells the agent when.
         ASSERT_TRUE(eventually([&] {
           return db.scalar("SELECT last_seen_at IS NOT NULL FROM agents WHERE id = '" + agent.id + "'") == "1";
         }));
         // The agent runs one session at a time: a newer one that authenticates replaces the
         // older, which can only be dead, rather than being refused.
         ScriptedAgent second(controller.port, agent);
         ASSERT_TRUE(second.upgraded());
         ASSERT_TRUE(second.authenticate());
         ASSERT_TRUE(second.send(Payload::Heartbeat{agent.id, "online"}));
         EXPECT_TRUE(first.dropped_without_close_frame());
         finish_session(second, "{}");
         // Once the second has ended the agent is welcome again, and nothing is replaced.
         ScriptedAgent third(controller.port, agent);
         ASSERT_TRUE(third.upgraded());
         ASSERT_TRUE(third.authenticate());
         ASSERT_TRUE(third.send(Payload::Heartbeat{agent.id, "online"}));
         finish_session(third, "{}");
       },
       1,
       {"websocket_session_replaced|system|" + agent.id}},
      {"facts of more than 1 MiB",
       [&] {
         ScriptedAgent peer(controller.port, agent);
         ASSERT_TRUE(peer.upgraded());
         ASSERT_TRUE(peer.authenticate());
         ASSERT_TRUE(peer.send(Payload::Heartbeat{agent.id, "online"}));
         finish_session(peer, R"({"pad":")" + std::string(1024 * 1024, 'x') + R"("})");
         EXPECT_EQ(db.scalar("SELECT count(*) FROM facts_snapshots WHERE length(body) > 1048576"), "0");
         EXPECT_EQ(db.scalar("SELECT body FROM metrics_snapshots ORDER BY id DESC LIMIT 1"), R"({"load":1})");
       },
       1,
       {"websocket_snapshot_too_large|system|" + agent.id}},
      {"a flood of hellos with long unknown ids, then a real agent's violation",
       [&] {
         const EnrolledAgent stranger{std::string(30000, 'x'), agent.fingerprint, agent.private_key};
         for (int i = 0; i < 40; ++i) {
           ScriptedAgent peer(controller.port, stranger);
           ASSERT_TRUE(peer.upgraded());
           ASSERT_TRUE(peer.send(Payload::AgentHello{stranger.id, stranger.fingerprint}));
           EXPECT_TRUE(peer.dropped_without_close_frame());
         }
         // The refusals are written after their connections were cut, before what follows.
         EXPECT_TRUE(eventually([&] {
           return db.scalar("SELECT count(*) FROM audit_events WHERE action = 'websocket_unknown_agent'") == "10";
         }));
         // Told by the controller's timer, with however many were dropped by then.
         EXPECT_TRUE(eventually([&] {
           const std::string log = controller.log();
           const auto told = log.find("controller_security_events_dropped dropped=");
           return told != std::string::npos && log.find(" limit_per_address_per_minute=10 ", told) != std::string::npos;
         })) << controller.log();
         ScriptedAgent genuine(controller.port, agent);
         ASSERT_TRUE(genuine.upgraded());
         ASSERT_TRUE(genuine.authenticate());
         ASSERT_TRUE(genuine.send(Payload::Heartbeat{"agent-elsewhere", "online"}));
         EXPECT_TRUE(genuine.dropped_without_close_frame());
         const std::string audit = controller.admin("GET", "/api/audit").body;
         EXPECT_NE(audit.find(R"("action":"websocket_invalid_heartbeat","actor":"system","target":")" + agent.id + "\""),
                   std::string::npos)
             << audit.substr(0, 2000);
       },
       11,
       {"websocket_unknown_agent|system|invalid agent id", "websocket_invalid_heartbeat|system|" + agent.id}},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    const std::size_t before = security_events(db).size();
    attack.play();
    std::vector<std::string> added = security_events(db);
    added.erase(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_LE(added.size(), attack.most);
    ASSERT_GE(added.size(), attack.newest.size());
    EXPECT_EQ(std::vector<std::string>(added.end() - static_cast<std::ptrdiff_t>(attack.newest.size()), added.end()),
              attack.newest);
  }
  EXPECT_EQ(controller.log().find("controller_websocket_failed"), std::string::npos) << controller.log();
}

}  // namespace
}  // namespace corvath_e2e
