// What a request head costs the connection's thread, by the number of distinct header names in
// it: the server's parser reads the head's bytes, the bridge turns them into the router's text,
// and the router answers (GET /healthz, which needs no store). Every head is close to the
// 16 KiB header limit, so the figures compare heads of one size; the cost should grow with the
// bytes, not with the square of the names.
//
//   BM_HeadOfManyNames/N   a 16 KiB head of N distinct names; `names_per_s` is the rate at
//                          which names are handled, which stays flat when the handling is
//                          linear

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "net/http_messages.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/http_bridge.h"
#include "tarnex/core/identity.h"
#include "tarnex/testing/answer_on_this_thread.h"

namespace {

namespace net = tarnex_controller::net;
namespace http = boost::beast::http;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

tarnex_controller::ControllerAppState bench_state(const corvath_bench::ScratchDir& dir) {
  auto store = tarnex_store::SqliteStore::open(dir.file("tarnex.db"));
  if (!store) fail("open store");
  std::array<std::uint8_t, tarnex_core::identity::kKeyBytes> seed{};
  seed.fill(5);
  const auto pair = tarnex_core::identity::key_pair_from_seed(seed);
  if (!pair) fail("key pair");
  return tarnex_controller::make_app_state(std::move(*store),
                                           {pair->public_key_hex, pair->fingerprint, pair->private_key_hex}, {});
}

// Three-letter names, all distinct, each line padded so that `names` of them fill about 16,000
// bytes of the head.
std::string head_of(std::size_t names) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  const std::size_t line = 16'000 / names;
  for (std::size_t i = 0; i < names; ++i) {
    const char name[] = {static_cast<char>('a' + i / 676), static_cast<char>('a' + i / 26 % 26),
                         static_cast<char>('a' + i % 26), ':', ' '};
    head.append(name, sizeof name);
    head.append(line - sizeof name - 2, 'v');
    head += "\r\n";
  }
  return head + "\r\n";
}

void BM_HeadOfManyNames(benchmark::State& bench) {
  static const corvath_bench::ScratchDir dir("head-bench");
  static const tarnex_controller::ControllerAppState state = bench_state(dir);
  const std::size_t names = static_cast<std::size_t>(bench.range(0));
  const std::string head = head_of(names);
  const tarnex_controller::ServerLimits limits;
  for (auto _ : bench) {
    net::IncomingRequest incoming(limits);
    boost::beast::error_code ec;
    incoming.parser.put(boost::asio::buffer(head), ec);
    if (ec || !incoming.parser.is_done()) {
      bench.SkipWithError(("head not read: " + ec.message()).c_str());
      break;
    }
    const auto answer = tarnex_controller::testing::finish_on_this_thread(
        tarnex_controller::http_prepare(state, net::bridge_request(incoming.parser.release())));
    if (answer.status != 200) {
      bench.SkipWithError(("unexpected status " + std::to_string(answer.status)).c_str());
      break;
    }
  }
  bench.counters["head_bytes"] = static_cast<double>(head.size());
  // Names handled a second: flat when the cost of a head grows with its bytes alone.
  bench.counters["names_per_s"] =
      benchmark::Counter(static_cast<double>(names), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HeadOfManyNames)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
