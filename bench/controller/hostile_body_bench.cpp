// The controller's memory under a flood of large request bodies from an outsider without a
// token: many connections to POST /api/jobs/command, each announcing a body of the body limit
// less one byte and sending all of it but its last byte, held open together; then the last
// bytes, and every answer read.
//
// Usage: hostile_body_bench [--corvath PATH] [--connections N] [--bytes N]
//
// It starts a real controller (`corvath controller init` and `controller start`) on a free port
// of 127.0.0.1 in a scratch directory and reports its resident memory at rest, its peak
// (VmHWM) while the bodies are held and after they are answered, the answers by status, and the
// rise of the peak as a share of the bytes sent, the most a controller that holds the bodies
// would need. Goal: the rise stays under 64 MiB, and every answer is 401.

#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench_support.h"
#include "local_fleet.h"
#include "tarnex/testing/body_flood.h"

namespace {

// A bench process with a thousand connections needs more descriptors than the usual soft limit.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int run(const std::string& corvath, std::size_t connections, std::size_t bytes) {
  corvath_bench::ScratchDir dir("hostile_body_bench");
  if (!corvath_bench::run_corvath(corvath, {"controller", "init", "--data-dir", "ctl"}, dir.path()).first) {
    std::fprintf(stderr, "controller init failed\n");
    return 1;
  }
  const std::uint16_t port = corvath_bench::free_loopback_port();
  corvath_bench::ControllerProcess controller(corvath, dir.path(), "ctl", port);
  bool up = false;
  for (int i = 0; i < 2000 && !up && controller.alive(); ++i) {
    up = corvath_bench::healthy(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    std::fprintf(stderr, "the controller did not start: %s\n", corvath_bench::read_text(dir.path() / "controller.err").c_str());
    return 1;
  }
  const long rest = controller.status_kib("VmRSS:");
  const long peak_before = controller.status_kib("VmHWM:");
  const std::string head = "POST /api/jobs/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";
  tarnex_testing::BodyFlood flood(port, head, bytes, connections);
  const long rss_held = controller.status_kib("VmRSS:");
  const long peak_held = controller.status_kib("VmHWM:");
  const std::vector<int> statuses = flood.finish();
  const long peak_after = controller.status_kib("VmHWM:");
  const long rss_after = controller.status_kib("VmRSS:");

  std::map<int, std::size_t> by_status;
  for (const int status : statuses) ++by_status[status];
  const double sent_mib = static_cast<double>(connections * bytes) / (1024.0 * 1024.0);
  const double rise_mib = static_cast<double>(std::max(peak_held, peak_after) - peak_before) / 1024.0;
  std::printf("%zu connections x %zu bytes (%.0f MiB) to POST /api/jobs/command without a token\n", connections,
              bytes, sent_mib);
  std::printf("  connected %zu, bodies sent but their last byte %zu\n", flood.connected(), flood.bodies_sent());
  std::printf("  controller VmRSS at rest %ld KiB, with the bodies held %ld KiB, after %ld KiB\n", rest, rss_held,
              rss_after);
  std::printf("  controller VmHWM before %ld KiB, held %ld KiB, after %ld KiB: rise %.1f MiB (%.2f%% of the bytes "
              "sent; goal < 64 MiB)\n",
              peak_before, peak_held, peak_after, rise_mib, 100.0 * rise_mib / sent_mib);
  std::printf("  answers:");
  for (const auto& [status, count] : by_status) std::printf(" %d x %zu", status, count);
  std::printf("\n");
  const bool all_refused = by_status[401] == connections;
  const bool serving = controller.alive() && corvath_bench::healthy(port);
  std::printf("  every answer 401: %s; controller still serving: %s\n", all_refused ? "yes" : "no",
              serving ? "yes" : "no");
  return all_refused && serving && rise_mib < 64.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corvath = CORVATH_BINARY;
  std::size_t connections = 1000;
  std::size_t bytes = 2 * 1024 * 1024 - 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corvath") corvath = argv[i + 1];
    else if (flag == "--connections") connections = std::stoul(argv[i + 1]);
    else if (flag == "--bytes") bytes = std::stoul(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: hostile_body_bench [--corvath PATH] [--connections N] [--bytes N]\n");
      return 2;
    }
  }
  raise_open_file_limit();
  return run(corvath, connections, bytes);
}
