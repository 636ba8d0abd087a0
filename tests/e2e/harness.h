#pragma once

// Runs the built corvath binary (path in CORVATH_BINARY) as a child process in a temporary
// working directory and compares its exit status, standard output and standard error with
// tables of cases. Add rows to a table, or a new *_test.cpp file beside this one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnex/testing/files.h"

extern char** environ;

namespace corvath_e2e {

struct RunResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Where the child's standard output goes: the pipe the test reads, a device that refuses every
// write for lack of space, or nowhere (descriptor 1 closed).
enum class StdoutTarget { Pipe, FullDevice, Closed };

struct RunOptions {
  std::string stdin_text{};
  std::map<std::string, std::string> env{};  // added to (or replacing in) the test's environment
  std::filesystem::path cwd{};                // empty: the current directory
  StdoutTarget stdout_target = StdoutTarget::Pipe;
};

using tarnex_testing::TempDir;

// How long a test waits for a process it started to get somewhere (print its start-up lines,
// answer, go through a session) before it gives up. It bounds a run that fails and measures
// nothing, so it is wide enough for a sanitized build on a machine at load 25, where starting a
// process alone can take several seconds.
inline constexpr int kWaitBoundMs = 120'000;

inline std::string binary_path() {
  const char* path = std::getenv("CORVATH_BINARY");
  // Absolute, because each case runs in a working directory of its own.
  return path == nullptr ? std::string() : std::filesystem::absolute(path).string();
}

namespace detail {

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};

inline std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (extra.count(name) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

// A child may exit without reading all of its input. Writing to that closed pipe must fail
// with EPIPE rather than kill the test, so SIGPIPE is blocked on this thread while input is fed
// (after the spawn: the child keeps the usual mask) and one raised meanwhile is taken off.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

// Feeds stdin and drains both output pipes together, so a child that writes a lot on one
// stream never blocks while we wait on the other.
inline void pump(Pipe& in, Pipe& out, Pipe& err, const std::string& input, RunResult& result) {
  const SigpipeBlock no_sigpipe;
  std::size_t written = 0;
  if (input.empty()) in.close_write();
  while (out.read_end() >= 0 || err.read_end() >= 0) {
    pollfd fds[3] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}, {in.write_end(), POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed: " << errno;
      return;
    }
    if (fds[2].revents != 0) {
      const ssize_t n = ::write(in.write_end(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) in.close_write();
    }
    Pipe* sources[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(sources[i]->read_end(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        sources[i]->close_read();
      }
    }
  }
}

// Starts `binary` with `args` and the test's environment plus `env`; posix_spawn's result.
inline int spawn(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const posix_spawn_file_actions_t& actions,
                 pid_t& pid) {
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(env);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
}

}  // namespace detail

// Runs corvath with `args` (without the program name) and waits for it.
inline RunResult run_corvath(const std::vector<std::string>& args, const RunOptions& options = {}) {
  RunResult result;
  const std::string binary = binary_path();
  if (binary.empty()) {
    ADD_FAILURE() << "CORVATH_BINARY is not set";
    return result;
  }
  detail::Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end(), 0);
  switch (options.stdout_target) {
    case StdoutTarget::Pipe:
      posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
      break;
    case StdoutTarget::FullDevice:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case StdoutTarget::Closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  pid_t pid = 0;
  const int spawned = detail::spawn(binary, args, options.env, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  in.close_read();
  out.close_write();
  err.close_write();
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << spawned;
    return result;
  }
  detail::pump(in, out, err, options.stdin_text, result);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A corvath that keeps running (a controller) while a test drives it: its standard output on a
// pipe, its standard error in a file (nobody drains it while the test runs), killed and reaped
// when the object goes.
class BackgroundCorvath {
 public:
  BackgroundCorvath(const std::vector<std::string>& args, const std::filesystem::path& err_file,
                    const RunOptions& options = {}) {
    const std::string binary = binary_path();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_.write_end(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    const int spawned = detail::spawn(binary, args, options.env, actions, pid_);
    posix_spawn_file_actions_destroy(&actions);
    out_.close_write();
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << binary << ": " << spawned;
      pid_ = -1;
    }
  }
  BackgroundCorvath(const BackgroundCorvath&) = delete;
  BackgroundCorvath& operator=(const BackgroundCorvath&) = delete;
  ~BackgroundCorvath() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Reads standard output until it holds `text` or `timeout_ms` pass; what was read so far
  // stays in out(). False on timeout or when the process closed its output.
  bool wait_for_output(const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_text_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_.read_end() < 0) return false;
      pollfd fd{out_.read_end(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_.read_end(), buffer, sizeof buffer);
      if (n > 0) {
        out_text_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        out_.close_read();
      }
    }
    return true;
  }
  const std::string& out() const { return out_text_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  detail::Pipe out_;
  std::string out_text_;
};

// One row of a table: the arguments, what goes in, and what must come out. An absent
// expectation is not checked; `err_contains` checks pieces of standard error only, for
// texts such as usage errors whose full wording is the parser's own.
struct Case {
  std::string name{};
  std::vector<std::string> args{};
  int exit_code = 0;
  std::optional<std::string> out{};
  std::optional<std::string> err{};
  std::vector<std::string> err_contains{};
  std::string stdin_text{};
  std::map<std::string, std::string> env{};
};

// Runs every case in a fresh temporary working directory.
inline void expect_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RunResult result = run_corvath(c.args, RunOptions{c.stdin_text, c.env, dir.path()});
    EXPECT_EQ(result.exit_code, c.exit_code) << "stdout:\n" << result.out << "\nstderr:\n" << result.err;
    if (c.out) {
      EXPECT_EQ(result.out, *c.out);
    }
    if (c.err) {
      EXPECT_EQ(result.err, *c.err);
    }
    for (const std::string& piece : c.err_contains) {
      EXPECT_NE(result.err.find(piece), std::string::npos) << "missing: " << piece << "\nstderr:\n" << result.err;
    }
  }
}

}  // namespace corvath_e2e
