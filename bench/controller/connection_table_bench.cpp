// What the accepting thread spends on one newcomer when the connection table is full, against how
// many places it has. Every place holds its work, so nothing can give way and each newcomer is
// refused (BM_RefusedAtFullCap); or every place waits on its peer and each newcomer displaces the
// one waited on longest (BM_DisplacedAtFullCap). The counter `ratio` divides the time at this cap
// by the time at a cap of 1,000 measured in the same run: a refusal should cost the same at any
// cap (goal: ratio under 2 at 100,000).

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/connection_table.h"

namespace {

using tarnex_controller::net::ConnectionPlace;
using tarnex_controller::net::ConnectionTable;

struct FullTable {
  FullTable(std::size_t cap, bool holding) : table(cap, 256) {
    for (std::size_t i = 0; i < cap; ++i) {
      auto admission = table.admit("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), now(), -1,
                                   [](std::function<void()>) {}, [] { return false; });
      if (holding) admission.place->holds();
      keep(std::move(admission.place));
    }
  }
  // A displaced place closes at once, as a connection's thread closes it.
  void keep(std::shared_ptr<ConnectionPlace> place) {
    place->on_close([raw = place.get()] { raw->release(); });
    places.push_back(std::move(place));
  }
  ~FullTable() {
    for (auto& place : places) place->release();
  }
  ConnectionTable::Clock::time_point now() {
    tick += std::chrono::microseconds(1);
    return ConnectionTable::Clock::time_point() + tick;
  }
  ConnectionTable table;
  std::vector<std::shared_ptr<ConnectionPlace>> places;
  std::chrono::microseconds tick{0};
};

// Nanoseconds a newcomer costs at `cap`.
double newcomer_ns(std::size_t cap, bool holding, int rounds) {
  FullTable full(cap, holding);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto admission = full.table.admit("192.0.2." + std::to_string(i % 250), full.now(), -1,
                                      [](std::function<void()> close) { close(); }, [] { return false; });
    if (admission.close_displaced) admission.close_displaced();
    // The newcomer waits on in the place of the one displaced.
    if (admission.place) full.keep(std::move(admission.place));
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(spent).count() / rounds;
}

void newcomers(benchmark::State& state, bool holding) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  constexpr int kRounds = 20'000;
  double ns = 0;
  double base = 0;
  for (auto _ : state) {
    ns = newcomer_ns(cap, holding, kRounds);
    base = newcomer_ns(1'000, holding, kRounds);
  }
  state.counters["ns_per_newcomer"] = ns;
  state.counters["ratio"] = ns / base;
}

void BM_RefusedAtFullCap(benchmark::State& state) { newcomers(state, true); }
void BM_DisplacedAtFullCap(benchmark::State& state) { newcomers(state, false); }

BENCHMARK(BM_RefusedAtFullCap)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplacedAtFullCap)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
