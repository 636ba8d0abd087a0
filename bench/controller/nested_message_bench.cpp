// The controller's peak memory when one authenticated agent sends the largest text message the
// controller accepts (64 MiB), made of nested arrays and with its payload before its type, so
// that the payload must be held until the type is known.
//
// Usage: nested_message_bench [--corvath PATH] [--shape wide|deep|all] [--bytes N]
//
// For each shape it starts a real controller (`corvath controller start`) on a free port of
// 127.0.0.1 in a scratch directory, enrols an agent with `corvath agent init`, runs the session's
// handshake over a raw WebSocket, sends the message as one text frame, and reports the
// controller's peak resident memory (VmHWM) before and after, how the session ended and whether
// the controller still serves. Shapes: "wide" is [[0,0,...],[0,0,...],...] (each element a
// value of its own), "deep" is [[[[...]]]] nested far beyond the reader's depth limit. The
// figure is compared with the message's own size, the least any reader must hold.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "net_client.h"
#include "simulated_agent.h"
#include "tarnex/core/identity.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvath_bench::SessionStage;
using corvath_bench::SimulatedAgent;

constexpr std::size_t kMessageMax = 64u * 1024u * 1024u;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts corvath with `args` in `dir`, its standard output and error into the two files; the
// process id, or -1.
pid_t spawn_corvath(const std::string& corvath, const std::vector<std::string>& args, const std::filesystem::path& dir,
                    const std::filesystem::path& out, const std::filesystem::path& err) {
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
std::pair<bool, std::string> run(const std::string& corvath, const std::vector<std::string>& args,
                                 const std::filesystem::path& dir) {
  const pid_t pid = spawn_corvath(corvath, args, dir, dir / "run.out", "/dev/null");
  int status = 0;
  const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {ok, read_text(dir / "run.out")};
}

// A controller process of our own, stopped (SIGTERM, then SIGKILL after a bounded wait) when
// the object goes.
class ControllerProcess {
 public:
  ControllerProcess(const std::string& corvath, const std::filesystem::path& dir, std::uint16_t port)
      : pid_(spawn_corvath(corvath,
                           {"controller", "start", "--host", "127.0.0.1", "--port", std::to_string(port),
                            "--data-dir", "ctl"},
                           dir, dir / "controller.out", dir / "controller.err")),
        started_(pid_ > 0) {}
  ~ControllerProcess() {
    if (!started_ || !alive()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && alive(); ++i) std::this_thread::sleep_for(10ms);
    if (alive()) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ControllerProcess(const ControllerProcess&) = delete;
  ControllerProcess& operator=(const ControllerProcess&) = delete;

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

bool healthy(std::uint16_t port) {
  auto answer = corvath_bench::http_request(port, "GET", "/healthz");
  return answer && answer->status == 200;
}

// The envelope around a facts snapshot whose payload comes before its type; the payload is made
// of nested arrays and fills the message to `size` bytes.
std::string nested_message(const std::string& agent_id, const std::string& shape, std::size_t size) {
  const std::string head = R"({"protocol_version":1,"message_id":"msg-nested","correlation_id":"c","agent_id":")" +
                           agent_id + R"(","timestamp_ms":1,"payload":{"payload":)";
  const std::string tail = R"(,"type":"facts_snapshot"}})";
  const std::size_t room = size - head.size() - tail.size();
  std::string body;
  body.reserve(room);
  if (shape == "deep") {
    body.append(room / 2, '[');
    body.append(room / 2, ']');
  } else {
    // Rows of 1,000 zeros: "[0,0,...,0]" is 2,001 bytes, plus a comma between rows.
    constexpr std::size_t kRow = 1000;
    std::string row = "[0";
    for (std::size_t i = 1; i < kRow; ++i) row += ",0";
    row += "]";
    body += "[";
    while (body.size() + row.size() + 2 <= room) {
      if (body.size() > 1) body += ",";
      body += row;
    }
    body += "]";
  }
  return head + body + tail;
}

// The agent that `agent init` enrolled: its id from agent.conf, its keys from its seed.
std::optional<SimulatedAgent> enrolled_agent(const std::filesystem::path& agent_dir) {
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

int run_shape(const std::string& corvath, const std::string& shape, std::size_t size) {
  corvath_bench::ScratchDir dir("nested_message_bench");
  if (!run(corvath, {"controller", "init", "--data-dir", "ctl"}, dir.path()).first) {
    std::fprintf(stderr, "controller init failed\n");
    return 1;
  }
  auto [made, token] = run(corvath, {"enroll-token", "create", "--data-dir", "ctl"}, dir.path());
  while (!token.empty() && token.back() == '\n') token.pop_back();
  const std::uint16_t port = corvath_bench::free_loopback_port();
  ControllerProcess controller(corvath, dir.path(), port);
  bool up = false;
  for (int i = 0; i < 2000 && !up && controller.alive(); ++i) {
    up = healthy(port);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  if (!made || !up) {
    std::fprintf(stderr, "the controller did not start: %s\n", read_text(dir.path() / "controller.err").c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (!run(corvath, {"agent", "init", "--url", url, "--token", token, "--name", "big-01", "--data-dir", "agent"},
           dir.path())
           .first) {
    std::fprintf(stderr, "agent init failed\n");
    return 1;
  }
  const auto agent = enrolled_agent(dir.path() / "agent");
  if (!agent) {
    std::fprintf(stderr, "cannot read the enrolled agent's files\n");
    return 1;
  }

  const std::string message = nested_message(agent->id, shape, size);
  const long before = controller.status_kib("VmHWM:");
  tarnex_testing::Connection c(port, nullptr, 120);
  if (!c.connected() || corvath_bench::authenticate(c, *agent, "corr-nested") != SessionStage::Data ||
      !c.send_text(corvath_bench::encode_agent_message(
          tarnex_protocol::WirePayload::Heartbeat{agent->id, "online"}, agent->id, "corr-nested"))) {
    std::fprintf(stderr, "the session's handshake failed\n");
    return 1;
  }
  const auto sent_at = Clock::now();
  const bool sent = c.send_text(message);
  // The controller ends the session: a close frame or the connection dropped.
  std::string ending = "no answer";
  if (auto frame = c.read_frame()) {
    ending = frame->opcode == 0x8 ? "close frame" : "frame with opcode " + std::to_string(frame->opcode);
  } else {
    ending = "connection dropped";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - sent_at).count();
  const long after = controller.status_kib("VmHWM:");
  const bool alive = controller.alive();
  const bool serving = alive && healthy(port);
  std::printf("%s: %zu-byte message (%s), sent %s, session ended by %s after %.1f s\n", shape.c_str(),
              message.size(), shape == "deep" ? "nested arrays, far deeper than the depth limit"
                                              : "arrays of 1,000 zeros in one array",
              sent ? "in full" : "in part", ending.c_str(), seconds);
  std::printf("  controller VmHWM before %ld KiB, after %ld KiB (+%.0f MiB; %.1f x the message)\n", before, after,
              static_cast<double>(after - before) / 1024.0,
              static_cast<double>(after - before) * 1024.0 / static_cast<double>(message.size()));
  if (!alive) std::printf("  the controller died: %s\n", controller.how_it_ended().c_str());
  std::printf("  controller still serving: %s\n", serving ? "yes" : "no");
  const std::string log = read_text(dir.path() / "controller.err");
  const std::size_t failed = log.find("controller_websocket_failed");
  if (failed != std::string::npos) {
    const std::size_t line_start = log.rfind('\n', failed) + 1;
    const std::string raw = log.substr(line_start, log.find('\n', failed) - line_start);
    // The log's colour sequences (ESC [ ... m) are left out.
    std::string line;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b') {
        while (i < raw.size() && raw[i] != 'm') ++i;
        continue;
      }
      line += raw[i];
    }
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    std::printf("  log: %s\n", line.c_str());
  }
  return serving ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corvath = CORVATH_BINARY;
  std::string shape = "all";
  std::size_t size = kMessageMax;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corvath") corvath = argv[i + 1];
    else if (flag == "--shape") shape = argv[i + 1];
    else if (flag == "--bytes") size = std::stoul(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: nested_message_bench [--corvath PATH] [--shape wide|deep|all] [--bytes N]\n");
      return 2;
    }
  }
  int failures = 0;
  for (const char* s : {"wide", "deep"}) {
    if (shape == "all" || shape == s) failures += run_shape(corvath, s, size);
  }
  return failures == 0 ? 0 : 1;
}
