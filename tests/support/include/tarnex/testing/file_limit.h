#pragma once

// A full disk without a small file system: a child process in which no file may grow.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tarnex_testing {

// Runs `body` in a forked child in which writing any byte to a regular file fails with EFBIG
// (RLIMIT_FSIZE 0, SIGXFSZ ignored) and returns the child's exit status: what `body` returned,
// or -1 when the child did not exit normally or could not be made. The parent's limits stay as
// they are. Assertions made inside the child never reach the parent: `body` reports through
// its return value, and the parent checks what the child left on disk.
template <class Body>
int run_with_no_file_growth(Body&& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarnex_testing
