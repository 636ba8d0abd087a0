#pragma once

#include <sys/types.h>

#include <optional>

#include "tarnex/base/result.h"
#include "tarnex/runner/command.h"
#include "tarnex/runner/runner_error.h"
#include "tarnex/sys/unique_fd.h"

namespace tarnex_runner {

struct PipePair {
  tarnex_sys::UniqueFd read_end;
  tarnex_sys::UniqueFd write_end;
};

// A pipe whose two ends are close-on-exec, so that only the descriptors dup'ed onto the
// child's 1 and 2 survive the exec.
tarnex::Result<PipePair, RunnerError> make_pipe();

// One started child process. Until it has been reaped the owner is responsible for it: the
// destructor kills (SIGKILL) and reaps a child that is still there, so no path leaks a
// running process or a zombie.
class ChildProcess {
 public:
  // Starts spec.program with spec.args, standard output and standard error on the given
  // descriptors, standard input and working directory inherited. Every other descriptor
  // from 3 up is closed in the child and its signal dispositions and mask are the defaults.
  static tarnex::Result<ChildProcess, RunnerError> spawn(const CommandSpec& spec, int stdout_fd,
                                                         int stderr_fd);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // The wait status once the child has exited, nothing while it still runs.
  tarnex::Result<std::optional<int>, RunnerError> try_wait();
  // SIGKILL (only the child, not its own children) and a blocking reap; errors are ignored,
  // the child is gone or reaped afterwards either way.
  void kill_and_reap();

  pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tarnex_runner
