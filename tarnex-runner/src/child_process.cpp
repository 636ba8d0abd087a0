#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tarnex/base/text.h"
#include "tarnex/sys/sys_error.h"

extern char** environ;

namespace tarnex_runner {
namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

bool has_nul(const std::string& text) { return tarnex_base::text::contains_nul(text); }

// The inherited environment with the CommandSpec's variables set on top, as NAME=VALUE strings.
tarnex::Result<std::vector<std::string>, RunnerError> build_environment(
    const std::map<std::string, std::string>& overrides) {
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return tarnex::Err(RunnerError::Io("invalid environment variable name: " + name));
    }
    if (has_nul(value)) {
      return tarnex::Err(RunnerError::Io("environment variable value contains a NUL byte: " + name));
    }
  }
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    const std::string name = text.substr(0, eq);
    if (overrides.count(name) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

tarnex::Result<PipePair, RunnerError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tarnex::Err(RunnerError::Io(tarnex_sys::os_error_text(errno)));
  return PipePair{tarnex_sys::UniqueFd(fds[0]), tarnex_sys::UniqueFd(fds[1])};
}

tarnex::Result<ChildProcess, RunnerError> ChildProcess::spawn(const CommandSpec& spec,
                                                               int stdout_fd, int stderr_fd) {
  if (has_nul(spec.program)) return tarnex::Err(RunnerError::Io("program name contains a NUL byte"));
  std::vector<std::string> argv_texts;
  argv_texts.reserve(spec.args.size() + 1);
  argv_texts.push_back(spec.program);
  for (const auto& arg : spec.args) {
    if (has_nul(arg)) return tarnex::Err(RunnerError::Io("command argument contains a NUL byte"));
    argv_texts.push_back(arg);
  }
  auto env_texts = TARNEX_TRY(build_environment(spec.env));
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    return tarnex::Err(RunnerError::Io(tarnex_sys::os_error_text(ENOMEM)));
  }
  int rc = ::posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), stderr_fd, STDERR_FILENO);
  // The agent's own sockets and database handles must never reach a task program, whether
  // or not they were opened close-on-exec.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  // Default dispositions (SIGPIPE above all) and an empty mask, whatever the agent uses.
  sigset_t defaults;
  sigset_t empty;
  ::sigfillset(&defaults);
  ::sigemptyset(&empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(attributes.get(),
                                    static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  if (rc != 0) return tarnex::Err(RunnerError::Io(tarnex_sys::os_error_text(rc)));

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, spec.program.c_str(), actions.get(), attributes.get(), argv.data(),
                      envp.data());
  if (rc != 0) return tarnex::Err(RunnerError::Io(tarnex_sys::os_error_text(rc)));
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_and_reap();
}

tarnex::Result<std::optional<int>, RunnerError> ChildProcess::try_wait() {
  int status = 0;
  for (;;) {
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      reaped_ = true;
      return std::optional<int>(status);
    }
    if (rc == 0) return std::optional<int>();
    if (errno != EINTR) return tarnex::Err(RunnerError::Io(tarnex_sys::os_error_text(errno)));
  }
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tarnex_runner
