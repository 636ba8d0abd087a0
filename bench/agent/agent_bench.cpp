// The agent's cost: how fast a command task's output goes from the child process to chunks on
// the WebSocket, against a plain pipe measured in the same run, and the agent's peak memory.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <atomic>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kOutputBytes = 100ull * 1024 * 1024;

// A WebSocket peer on 127.0.0.1 that takes one connection and only reads, counting bytes.
class SinkPeer {
 public:
  SinkPeer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code error;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, error);
      if (error) return;
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.read_message_max(64ull * 1024 * 1024);
      ws.accept(error);
      boost::beast::flat_buffer buffer;
      while (!error) {
        const std::size_t n = ws.read(buffer, error);
        bytes_ += n;
        buffer.consume(buffer.size());
      }
    });
  }
  ~SinkPeer() {
    boost::system::error_code ignored;
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<std::uint64_t> bytes_{0};
};

double plain_pipe_seconds() {
  const auto run = corvath_bench::run_measured(
      {"/bin/sh", "-c", "head -c " + std::to_string(kOutputBytes) + " /dev/zero | cat > /dev/null"});
  return run ? run->seconds : 0;
}

// One command task of 100 MiB of output per iteration, as the agent process runs it. The pipe
// baseline runs right before it, so the ratio compares the same machine state.
void BM_CommandOutputToWebSocket(benchmark::State& state, const char* source) {
  corvath_bench::ScratchDir scratch("agent-bench");
  const std::string text_file = scratch.file("text");
  {
    std::ofstream out(text_file, std::ios::binary);
    const std::string line(1023, 'x');
    for (std::uint64_t written = 0; written < kOutputBytes; written += 1024) out << line << '\n';
  }
  const std::vector<std::string> child = std::string(source) == "zeros"
                                             ? std::vector<std::string>{"head", "-c", std::to_string(kOutputBytes),
                                                                        "/dev/zero"}
                                             : std::vector<std::string>{"cat", text_file};
  double agent_seconds = 0;
  double pipe_seconds = 0;
  long peak_rss_kb = 0;
  std::uint64_t wire_bytes = 0;
  for (auto _ : state) {
    pipe_seconds += plain_pipe_seconds();
    SinkPeer sink;
    std::vector<std::string> args{AGENT_PROBE_PATH, "stream", std::to_string(sink.port())};
    args.insert(args.end(), child.begin(), child.end());
    const auto run = corvath_bench::run_measured(args);
    if (!run) {
      state.SkipWithError("agent_probe stream failed");
      break;
    }
    agent_seconds += run->seconds;
    peak_rss_kb = std::max(peak_rss_kb, run->peak_rss_kb);
    state.SetIterationTime(run->seconds);
    wire_bytes = sink.bytes();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["agent_MiB_per_s"] = iterations * 100.0 / agent_seconds;
  state.counters["pipe_MiB_per_s"] = iterations * 100.0 / pipe_seconds;
  state.counters["agent_to_pipe_ratio"] = pipe_seconds / agent_seconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kb) / 1024.0;
  state.counters["wire_MiB"] = static_cast<double>(wire_bytes) / (1024.0 * 1024.0);
}
BENCHMARK_CAPTURE(BM_CommandOutputToWebSocket, zeros, "zeros")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_CommandOutputToWebSocket, text, "text")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
