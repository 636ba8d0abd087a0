#pragma once

// A controller process on loopback and a scripted agent that plays its session as far as a test
// asks: what the tests of hostile peers share.

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "loopback.h"
#include "tarnex/core/identity.h"
#include "tarnex/protocol/codec.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/net_client.h"
#include "tarnex/testing/store_fixture.h"
#include "text_match.h"

namespace corvath_e2e {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request on its own connection; `extra_headers` are whole header lines without their end.
inline HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::vector<std::string>& extra_headers, const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const sockaddr_in address = loopback_address(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& line : extra_headers) request += line + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  HttpAnswer out;
  if (answer.size() > 12 && answer.starts_with("HTTP/1.1 ")) out.status = std::stoi(answer.substr(9, 3));
  const std::size_t split = answer.find("\r\n\r\n");
  if (split != std::string::npos) out.body = answer.substr(split + 4);
  return out;
}

// An initialised controller process on a free loopback port, over plain HTTP.
class RunningController {
 public:
  // `prepare` may change the initialised data directory before the controller starts.
  explicit RunningController(const TempDir& dir,
                             const std::function<void(const std::filesystem::path&)>& prepare = {})
      : dir_(dir.path()), in_dir_{.cwd = dir.path()} {
    const RunResult init = run_corvath({"controller", "init", "--data-dir", "ctl"}, in_dir_);
    EXPECT_EQ(init.exit_code, 0) << init.err;
    admin_token = capture(init.out, "admin token: (admin-" + kUlid + ")\n");
    if (prepare) prepare(dir_ / "ctl");
    port = free_port();
    url = "http://127.0.0.1:" + std::to_string(port);
    process_ = std::make_unique<BackgroundCorvath>(
        std::vector<std::string>{"controller", "start", "--host", "127.0.0.1", "--port", std::to_string(port),
                                 "--data-dir", "ctl", "--external-url", url},
        dir.path() / "controller.err", in_dir_);
    started = process_->wait_for_output("controller external url: " + url + "\n", kWaitBoundMs) && serving();
    EXPECT_TRUE(started) << process_->out() << tarnex_testing::read_file(dir.path() / "controller.err");
  }

  // The start-up lines are written before the listener is bound: the controller serves once
  // its health route answers. Each refused connection returns at once, so this waits only as
  // long as the bind takes.
  bool serving() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitBoundMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (http_request(port, "GET", "/healthz", {}).status == 200) return true;
    }
    return false;
  }

  RunResult corvath(const std::vector<std::string>& args) const { return run_corvath(args, in_dir_); }

  std::string enrollment_token(const std::string& max_uses) const {
    const RunResult made = corvath({"enroll-token", "create", "--data-dir", "ctl", "--max-uses", max_uses});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return made.out.substr(0, made.out.size() - 1);
  }

  RunResult enroll(const std::string& token, const std::string& name) const {
    return corvath({"agent", "init", "--url", url, "--token", token, "--name", name, "--data-dir", name});
  }

  // Enrolls an agent of each name, all with one token; true when every enrollment worked.
  bool enroll_agents(const std::vector<std::string>& names) const {
    const std::string token = enrollment_token(std::to_string(names.size()));
    bool enrolled = true;
    for (const std::string& name : names) {
      const RunResult result = enroll(token, name);
      EXPECT_EQ(result.exit_code, 0) << name << ": " << result.err;
      enrolled = enrolled && result.exit_code == 0;
    }
    return enrolled;
  }

  HttpAnswer admin(const std::string& method, const std::string& path, const std::string& body = "") const {
    return http_request(port, method, path, {"Authorization: Bearer " + admin_token}, body);
  }

  std::filesystem::path database() const { return dir_ / "ctl" / "controller" / "tarnex.db"; }
  pid_t pid() const { return process_->pid(); }
  std::string log() const { return tarnex_testing::read_file(dir_ / "controller.err"); }

  std::string admin_token;
  std::uint16_t port = 0;
  std::string url;
  bool started = false;

 private:
  std::filesystem::path dir_;
  RunOptions in_dir_;
  std::unique_ptr<BackgroundCorvath> process_;
};

namespace wire = tarnex_protocol;
using tarnex_store::testing::RawDb;

// What `agent init` left in an agent's data directory: the agent's id, key and fingerprint.
struct EnrolledAgent {
  std::string id;
  std::string fingerprint;
  std::string private_key;
};

inline EnrolledAgent read_enrolled_agent(const std::filesystem::path& data_dir) {
  const std::string conf = tarnex_testing::read_file(data_dir / "agent" / "agent.conf");
  const std::string key = tarnex_testing::read_file(data_dir / "agent" / "agent_private.key");
  return {capture(conf, "(?:^|\n)agent_id=([^\n]+)"), capture(conf, "(?:^|\n)fingerprint=([^\n]+)"),
          key.substr(0, key.find('\n'))};
}

inline std::string sign(const EnrolledAgent& signer, const std::string& text) {
  auto signature = tarnex_core::identity::sign_challenge(signer.private_key, text);
  EXPECT_TRUE(signature) << "cannot sign with the agent's key";
  return signature ? *signature : "";
}

// Every security event in the controller's store, oldest first, as "action|actor|target" or
// with the other columns asked for.
inline std::vector<std::string> security_events(RawDb& db, const std::string& columns = "action, actor, target") {
  return db.rows("SELECT " + columns + " FROM audit_events WHERE category = 'security' ORDER BY id");
}

// An agent on a raw WebSocket connection to the controller that plays the session correctly as
// far as a test asks and then misbehaves.
class ScriptedAgent {
 public:
  // A receive waits at most `timeout_seconds`.
  ScriptedAgent(std::uint16_t port, EnrolledAgent agent, long timeout_seconds = 5)
      : connection_(port, nullptr, timeout_seconds), agent_(std::move(agent)) {
    upgraded_ = connection_.connected() && connection_.websocket_upgrade();
  }

  bool upgraded() const { return upgraded_; }

  bool send(wire::WirePayload payload) {
    wire::WireMessage message;
    message.message_id = "msg-scripted";
    message.correlation_id = "corr-scripted";
    message.agent_id = agent_.id;
    message.timestamp_ms = 1;
    message.payload = std::move(payload);
    auto text = wire::encode_message(message);
    return text && connection_.send_text(*text);
  }

  // The next message, when the next frame is a text frame that decodes.
  std::optional<wire::WireMessage> receive() {
    auto frame = connection_.read_frame();
    if (!frame || frame->opcode != 0x1) return std::nullopt;
    auto message = wire::decode_message(frame->payload);
    if (!message) return std::nullopt;
    return std::move(*message);
  }

  // Sends the hello and returns the challenge's nonce ("" when no challenge came).
  std::string hello() {
    if (!send(wire::WirePayload::AgentHello{agent_.id, agent_.fingerprint})) return "";
    auto answer = receive();
    const auto* challenge = answer ? answer->payload.get_if<wire::WirePayload::AuthChallenge>() : nullptr;
    return challenge != nullptr ? challenge->nonce : "";
  }

  // The whole handshake, answered as a genuine agent answers it.
  bool authenticate() {
    const std::string nonce = hello();
    if (nonce.empty() || !send(wire::WirePayload::AuthResponse{nonce, sign(agent_, nonce)})) return false;
    auto answer = receive();
    return answer && answer->payload.get_if<wire::WirePayload::AuthAccepted>() != nullptr;
  }

  // True when the controller ends the connection without another frame: no close frame, and
  // not mere silence until the receive time-out.
  bool dropped_without_close_frame() {
    auto frame = connection_.read_frame();
    if (frame) ADD_FAILURE() << "frame with opcode " << int(frame->opcode) << ": " << frame->payload;
    return !frame && connection_.ended_by_peer();
  }

  // Whether the controller ends the connection within `timeout_ms`.
  bool hung_up_within(int timeout_ms) { return connection_.hung_up_within(timeout_ms); }

  // The opcode of the next frame (0 when the connection ends first).
  std::uint8_t next_opcode() {
    auto frame = connection_.read_frame();
    return frame ? frame->opcode : 0;
  }

 private:
  tarnex_testing::Connection connection_;
  EnrolledAgent agent_;
  bool upgraded_ = false;
};

// One complete session of a genuine agent without a task; its length, or none when it failed.
inline std::optional<std::chrono::steady_clock::duration> genuine_session(std::uint16_t port,
                                                                          const EnrolledAgent& agent) {
  const auto start = std::chrono::steady_clock::now();
  ScriptedAgent peer(port, agent);
  if (!peer.upgraded() || !peer.authenticate()) return std::nullopt;
  if (!peer.send(wire::WirePayload::Heartbeat{agent.id, "online"}) ||
      !peer.send(wire::WirePayload::FactsSnapshot{agent.id, "{}"}) ||
      !peer.send(wire::WirePayload::MetricsSnapshot{agent.id, "{}"}) || peer.next_opcode() != 0x8) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::now() - start;
}

// Whether `condition` holds within the wait bound: what an agent's session left is looked for
// until it is there rather than assumed at the agent's exit.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitBoundMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace corvath_e2e
