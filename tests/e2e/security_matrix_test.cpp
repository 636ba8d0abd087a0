// What an attacker without the right credentials gets from a running controller and its agents:
// each attempt with the refusal it must meet, against the real binary on loopback.

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "loopback.h"
#include "tarnex/testing/files.h"
#include "tls_test_material.h"

namespace corvath_e2e {
namespace {

const std::string kUlid = "[0-9A-HJKMNP-TV-Z]{26}";

std::string capture(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) {
    ADD_FAILURE() << "no match for " << pattern << " in:\n" << text;
    return "";
  }
  return match[1];
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request on its own connection; `extra_headers` are whole header lines without their end.
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& path,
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
  explicit RunningController(const TempDir& dir) : in_dir_{.cwd = dir.path()} {
    const RunResult init = run_corvath({"controller", "init", "--data-dir", "ctl"}, in_dir_);
    EXPECT_EQ(init.exit_code, 0) << init.err;
    admin_token = capture(init.out, "admin token: (admin-" + kUlid + ")\n");
    port = free_port();
    url = "http://127.0.0.1:" + std::to_string(port);
    process_ = std::make_unique<BackgroundCorvath>(
        std::vector<std::string>{"controller", "start", "--host", "127.0.0.1", "--port", std::to_string(port),
                                 "--data-dir", "ctl", "--external-url", url},
        dir.path() / "controller.err", in_dir_);
    started = process_->wait_for_output("controller external url: " + url + "\n", 20000) && serving();
    EXPECT_TRUE(started) << process_->out() << tarnex_testing::read_file(dir.path() / "controller.err");
  }

  // The start-up lines are written before the listener is bound: the controller serves once
  // its health route answers. Each refused connection returns at once, so this waits only as
  // long as the bind takes.
  bool serving() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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

  HttpAnswer admin(const std::string& method, const std::string& path) const {
    return http_request(port, method, path, {"Authorization: Bearer " + admin_token});
  }

  std::string admin_token;
  std::uint16_t port = 0;
  std::string url;
  bool started = false;

 private:
  RunOptions in_dir_;
  std::unique_ptr<BackgroundCorvath> process_;
};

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
  EXPECT_TRUE(accepted.wait_for_output("controller listening on 127.0.0.1:" + std::to_string(port), 20000))
      << accepted.out() << tarnex_testing::read_file(dir.path() / "controller.err");
}

}  // namespace
}  // namespace corvath_e2e
