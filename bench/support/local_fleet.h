#pragma once

// The real corvath binary run by a bench: one command to its end, a controller process kept
// running, and a local fleet of that controller with one agent enrolled by `agent init`, all in
// a scratch directory. The enrolled agent is also handed out as a SimulatedAgent, so that a
// bench can speak for it over a raw connection.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "simulated_agent.h"
#include "tarnex/core/identity.h"
#include "tarnex/testing/tls_material.h"

extern char** environ;

namespace corvath_bench {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts corvath with `args` in `dir`, its standard output and error into the two files; the
// process id, or -1.
inline pid_t spawn_corvath(const std::string& corvath, const std::vector<std::string>& args,
                           const std::filesystem::path& dir, const std::filesystem::path& out,
                           const std::filesystem::path& err) {
  std::vector<std::string> words{corvath};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, corvath.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs corvath to its end in `dir`; its standard output and whether it exited with 0.
inline std::pair<bool, std::string> run_corvath(const std::string& corvath, const std::vector<std::string>& args,
                                                const std::filesystem::path& dir) {
  const pid_t pid = spawn_corvath(corvath, args, dir, dir / "run.out", "/dev/null");
  int status = 0;
  const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {ok, read_text(dir / "run.out")};
}

// `controller start` on 127.0.0.1:`port` for the data directory `data_dir` (relative to `dir`),
// its output in dir/controller.out and dir/controller.err; stopped (SIGTERM, then SIGKILL after
// a bounded wait) when the object goes.
class ControllerProcess {
 public:
  // `extra` are further arguments of `controller start` (the TLS files).
  ControllerProcess(const std::string& corvath, const std::filesystem::path& dir, const std::string& data_dir,
                    std::uint16_t port, const std::vector<std::string>& extra = {})
      : pid_(spawn_corvath(corvath, start_args(data_dir, port, extra), dir, dir / "controller.out",
                           dir / "controller.err")),
        started_(pid_ > 0) {}
  ~ControllerProcess() {
    using namespace std::chrono_literals;
    if (!started_ || !alive()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && alive(); ++i) std::this_thread::sleep_for(10ms);
    if (alive()) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ControllerProcess(const ControllerProcess&) = delete;
  ControllerProcess& operator=(const ControllerProcess&) = delete;

  static std::vector<std::string> start_args(const std::string& data_dir, std::uint16_t port,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> args{"controller", "start", "--host", "127.0.0.1", "--port", std::to_string(port),
                                  "--data-dir", data_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  pid_t pid() const { return pid_; }
  bool alive() {
    if (!started_ || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  std::string how_it_ended() const {
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "exited with " + std::to_string(WEXITSTATUS(status_));
  }
  // A field of /proc/<pid>/status in KiB (VmHWM, VmRSS), or -1.
  long status_kib(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field) + 1));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool exited_ = false;
  int status_ = 0;
};

inline bool healthy(Endpoint to) {
  auto answer = http_request(to, "GET", "/healthz");
  return answer && answer->status == 200;
}

// Whether a controller serves plain HTTP or TLS.
enum class Transport { Plain, Tls };

struct ClientTlsFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ClientTls = std::unique_ptr<SSL_CTX, ClientTlsFree>;

// A client TLS context that checks no certificate (see Endpoint); empty when OpenSSL cannot make one.
inline ClientTls make_client_tls() {
  ClientTls context(SSL_CTX_new(TLS_client_method()));
  if (context) SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  return context;
}

// A self-signed certificate and its key written into `dir` (tls.pem, tls.key), and the
// `controller start` arguments, relative to `dir`, that serve TLS with them.
inline std::vector<std::string> write_self_signed_tls(const std::filesystem::path& dir) {
  const tarnex_testing::TestKey key;
  std::ofstream(dir / "tls.pem") << key.self_signed_pem();
  std::ofstream(dir / "tls.key") << key.pkcs8_pem();
  std::filesystem::permissions(dir / "tls.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return {"--tls-cert", "tls.pem", "--tls-key", "tls.key"};
}

// A controller with nothing enrolled: `controller init` in dir/ctl, then `controller start` on
// `port` with `extra`, waited for until its listener accepts a connection (a TCP connect only, so
// that a TLS listener counts too). Nothing when a step fails; `why` then says which and why.
inline std::unique_ptr<ControllerProcess> start_bare_controller(const std::string& corvath,
                                                                const std::filesystem::path& dir, std::uint16_t port,
                                                                const std::vector<std::string>& extra,
                                                                std::string& why) {
  using namespace std::chrono_literals;
  if (!run_corvath(corvath, {"controller", "init", "--data-dir", "ctl"}, dir).first) {
    why = "controller init failed";
    return nullptr;
  }
  auto controller = std::make_unique<ControllerProcess>(corvath, dir, "ctl", port, extra);
  bool up = false;
  for (int i = 0; i < 2000 && !up && controller->alive(); ++i) {
    up = tarnex_testing::Connection(port, nullptr, 1).connected();
    if (!up) std::this_thread::sleep_for(10ms);
  }
  if (!up) {
    why = "the controller did not start: " + read_text(dir / "controller.err");
    return nullptr;
  }
  return controller;
}

// The agent that `agent init` enrolled into `agent_dir`: its id from agent.conf, its keys from
// its seed.
inline std::optional<SimulatedAgent> enrolled_agent(const std::filesystem::path& agent_dir) {
  const std::string conf = read_text(agent_dir / "agent" / "agent.conf");
  const std::size_t at = conf.find("agent_id=");
  if (at == std::string::npos) return std::nullopt;
  SimulatedAgent agent;
  agent.id = conf.substr(at + 9, conf.find('\n', at) - at - 9);
  std::string seed_hex = read_text(agent_dir / "agent" / "agent_private.key");
  while (!seed_hex.empty() && (seed_hex.back() == '\n' || seed_hex.back() == '\r')) seed_hex.pop_back();
  auto seed = tarnex_core::identity::hex_decode_exact(seed_hex);
  if (!seed) return std::nullopt;
  auto keys = tarnex_core::identity::key_pair_from_seed(*seed);
  if (!keys) return std::nullopt;
  agent.keys = *keys;
  return agent;
}

// What `agent init` is given besides the controller's URL and token.
struct FleetAgent {
  std::string name = "bench-agent";
  std::string labels;  // empty: none given
};

// A controller initialised in dir/ctl and serving on a free port of 127.0.0.1, an enrollment
// token made for the agent's labels, and one agent enrolled with it in dir/agent. Served over TLS,
// the controller has a self-signed certificate made here (dir/tls.pem), which the agent is given
// as its extra CA. When a step fails, ready() is false and failure() says which step and why.
class LocalFleet {
 public:
  LocalFleet(const std::string& corvath, const std::filesystem::path& dir, const FleetAgent& agent = {},
             Transport transport = Transport::Plain)
      : dir_(dir),
        port_(free_loopback_port()),
        url_((transport == Transport::Tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_)) {
    using namespace std::chrono_literals;
    const auto [initialised, init_out] = run_corvath(corvath, {"controller", "init", "--data-dir", "ctl"}, dir_);
    if (!initialised) {
      failure_ = "controller init failed";
      return;
    }
    admin_token_ = line_after(init_out, "admin token: ");
    if (admin_token_.empty()) {
      failure_ = "controller init printed no admin token";
      return;
    }
    std::vector<std::string> token_args = {"enroll-token", "create", "--data-dir", "ctl"};
    if (!agent.labels.empty()) token_args.insert(token_args.end(), {"--labels", agent.labels});
    auto [made, token] = run_corvath(corvath, token_args, dir_);
    while (!token.empty() && token.back() == '\n') token.pop_back();
    std::vector<std::string> serving;
    if (transport == Transport::Tls) {
      serving = write_self_signed_tls(dir_);
      client_tls_ = make_client_tls();
    }
    controller_.emplace(corvath, dir_, "ctl", port_, serving);
    bool up = false;
    for (int i = 0; i < 2000 && !up && controller_->alive(); ++i) {
      up = healthy(endpoint());
      if (!up) std::this_thread::sleep_for(10ms);
    }
    if (!made || !up) {
      failure_ = "the controller did not start: " + read_text(dir_ / "controller.err");
      return;
    }
    std::vector<std::string> init_args = {"agent", "init", "--url", url_, "--token", token, "--name", agent.name};
    if (!agent.labels.empty()) init_args.insert(init_args.end(), {"--labels", agent.labels});
    if (transport == Transport::Tls) init_args.insert(init_args.end(), {"--tls-ca-cert", "tls.pem"});
    init_args.insert(init_args.end(), {"--data-dir", "agent"});
    if (!run_corvath(corvath, init_args, dir_).first) {
      failure_ = "agent init failed";
      return;
    }
    agent_ = enrolled_agent(dir_ / "agent");
    if (!agent_) failure_ = "cannot read the enrolled agent's files";
  }

  bool ready() const { return failure_.empty(); }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }
  // The port with the client TLS context when the controller serves TLS.
  Endpoint endpoint() const { return Endpoint(port_, client_tls_.get()); }
  const std::string& url() const { return url_; }
  const std::string& admin_token() const { return admin_token_; }
  std::filesystem::path agent_dir() const { return dir_ / "agent"; }
  const SimulatedAgent& agent() const { return *agent_; }
  ControllerProcess& controller() { return *controller_; }

 private:
  // The rest of the line that starts with `label` in `text`, or an empty string.
  static std::string line_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return {};
    const std::size_t start = at + label.size();
    return text.substr(start, text.find('\n', start) - start);
  }

  std::filesystem::path dir_;
  std::uint16_t port_;
  std::string url_;
  std::string admin_token_;
  ClientTls client_tls_;
  std::optional<ControllerProcess> controller_;
  std::optional<SimulatedAgent> agent_;
  std::string failure_;
};

}  // namespace corvath_bench
