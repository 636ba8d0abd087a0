#pragma once

// What the benchmark binaries share: a scratch directory on a filesystem the operator chooses
// (its type printed, since a RAM filesystem makes writes and fsyncs nearly free), one run of a
// program under GNU time for its wall time and peak resident set, a free loopback port, and
// another program syncing its writes on the same disk, and what a controller's log warned of.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace corvath_bench {

// Raises the soft limit on open files to the hard one: a flood holds a descriptor per connection.
inline void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Makes sure this process may hold `needed` descriptors: the soft limit goes up to the hard one,
// and the hard one goes up too where the process is allowed to raise it. The soft limit reached.
inline rlim_t ensure_open_files(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur >= needed) return limit.rlim_cur;
  rlimit raised{needed, std::max(needed, limit.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised = rlimit{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  }
  return raised.rlim_cur;
}

inline const char* filesystem_name(long type) {
  switch (type) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0x6969: return "nfs";
    default: return "other";
  }
}

// A fresh directory under $CORVATH_BENCH_DIR (default: the system temp directory), removed with
// its content. Without it the files would land in the working directory and be reused by the
// next run, skewing every figure, so failing to make one ends the program.
class ScratchDir {
 public:
  explicit ScratchDir(const char* label) {
    std::error_code error;
    const char* chosen = std::getenv("CORVATH_BENCH_DIR");
    const std::filesystem::path base =
        chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path(error);
    std::string pattern = (base / (std::string(label) + "-XXXXXX")).string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) {
      std::perror(("mkdtemp " + pattern).c_str());
      std::exit(1);
    }
    path_ = pattern;
    struct statfs info {};
    const long type = ::statfs(path_.c_str(), &info) == 0 ? static_cast<long>(info.f_type) : 0;
    std::fprintf(stderr, "%s: scratch directory %s on %s (0x%lx); set CORVATH_BENCH_DIR to choose\n", label,
                 path_.c_str(), filesystem_name(type), type);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct MeasuredRun {
  double seconds = 0;
  long peak_rss_kb = 0;
};

// Runs `args` (program path first) under /usr/bin/time with standard output thrown away. The
// peak comes from GNU time: a child spawned from here would report this benchmark's own peak,
// since the kernel carries the spawning address space's high-water mark into the exec. Nothing
// when the program cannot be started or does not exit with 0.
inline std::optional<MeasuredRun> run_measured(const std::vector<std::string>& args) {
  char report[] = "/tmp/corvath-bench-rss-XXXXXX";
  const int report_fd = ::mkstemp(report);
  if (report_fd < 0) return std::nullopt;
  ::close(report_fd);
  std::vector<std::string> words = {"/usr/bin/time", "-f", "%M", "-o", report};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  std::optional<MeasuredRun> run;
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run = MeasuredRun{std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0};
    std::ifstream in(report);
    in >> run->peak_rss_kb;
  }
  ::unlink(report);
  return run;
}

// A port on 127.0.0.1 that was free a moment ago: bind port 0, read the port, release it. Good
// enough for a server started right after on loopback; 0 when no socket could be bound.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// Another program that syncs every write on the same disk, until `done` holds: `dd` of 4 KiB
// blocks with oflag=dsync, 8 MiB at a time over `file`, one run after the other. It gives up
// when dd cannot run; a run under way when `done` comes to hold is let finish.
inline void dsync_writer(const std::filesystem::path& file, const std::function<bool()>& done) {
  std::vector<std::string> words = {"/usr/bin/dd", "if=/dev/zero", "of=" + file.string(), "bs=4k", "count=2048",
                                    "oflag=dsync", "conv=notrunc", "status=none"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  while (!done()) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "dd onto %s failed; that writer stops\n", file.c_str());
      return;
    }
  }
}

// The log's warning and error lines by their text, the time and colour codes taken out.
inline std::map<std::string, int> logged_warnings(const std::filesystem::path& file) {
  std::map<std::string, int> texts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\x1b') {
        plain += line[i];
        continue;
      }
      while (i < line.size() && line[i] != 'm') ++i;
    }
    if (plain.find(" WARN ") == std::string::npos && plain.find(" ERROR ") == std::string::npos) continue;
    const std::size_t text = plain.find(' ');
    ++texts[text == std::string::npos ? plain : plain.substr(text + 1)];
  }
  return texts;
}

// The `most` texts the controller logged most often as warnings or errors.
inline void print_logged(const std::map<std::string, int>& logged, std::size_t most) {
  std::vector<std::pair<int, std::string>> by_count;
  for (const auto& [text, n] : logged) by_count.emplace_back(n, text);
  std::sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < by_count.size() && i < most; ++i) {
    std::printf("    logged %6d x %s\n", by_count[i].first, by_count[i].second.c_str());
  }
  if (by_count.size() > most) std::printf("    and %zu other texts logged\n", by_count.size() - most);
}

}  // namespace corvath_bench
