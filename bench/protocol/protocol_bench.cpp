// Encoding and decoding of the three messages that dominate the agent connection, beside a
// plain validating scan of the same text (well-formedness only, nothing built) as the lower
// bound that a reader of this text cannot beat.
#include <benchmark/benchmark.h>

#include <string>

#include "tarnex/json/reader.h"
#include "tarnex/protocol/codec.h"

namespace {

using namespace tarnex_protocol;

WireMessage envelope(WirePayload payload) {
  WireMessage m;
  m.message_id = "msg-01HZX3K8Q7Y6W5V4T3S2R1P0N9";
  m.correlation_id = "corr-01HZX3K8Q7Y6W5V4T3S2R1P0N8";
  m.agent_id = "agent-01HZX3K8Q7Y6W5V4T3S2R1P0N7";
  m.timestamp_ms = 1700000000123;
  m.payload = std::move(payload);
  return m;
}

WireMessage heartbeat() {
  return envelope(WirePayload::Heartbeat{"agent-01HZX3K8Q7Y6W5V4T3S2R1P0N7", "online"});
}

WireMessage task_assignment() {
  SignedTaskEnvelopeWire env{"job-01HZX3K8Q7Y6W5V4T3S2R1P0N6",
                             "job-01HZX3K8Q7Y6W5V4T3S2R1P0N6-task-0",
                             "agent-01HZX3K8Q7Y6W5V4T3S2R1P0N7",
                             1700000000000,
                             1700000300000,
                             "nonce-01HZX3K8Q7Y6W5V4T3S2R1P0N5-0",
                             "v1\njob-01HZX3K8Q7Y6W5V4T3S2R1P0N6\n0\nagent-01HZX3K8Q7Y6W5V4T3S2R1P0N7\n"
                             "/usr/bin/systemctl\nrestart\nnginx.service",
                             std::string(128, 'a')};
  return envelope(WirePayload::TaskAssignment{
      env, CommandTaskWire{"/usr/bin/systemctl", {"restart", "nginx.service"}, 30000, 1048576}});
}

WireMessage output_chunk() {
  // 16 KiB of typical command output: printable text with line feeds and a few tabs.
  std::string data;
  while (data.size() < 16384) data += "Dec 16 12:00:00 host nginx[1234]:\tworker process started ok\n";
  data.resize(16384);
  return envelope(
      WirePayload::OutputChunk{"job-01HZX3K8Q7Y6W5V4T3S2R1P0N6", "job-01HZX3K8Q7Y6W5V4T3S2R1P0N6-task-0",
                               OutputStream::Stdout, 42, data});
}

void run_encode(benchmark::State& state, const WireMessage& m) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = encode_message(m);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void run_decode(benchmark::State& state, const WireMessage& m) {
  const std::string text = *encode_message(m);
  for (auto _ : state) {
    auto decoded = decode_message(text);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_scan(benchmark::State& state, const WireMessage& m) {
  const std::string text = *encode_message(m);
  for (auto _ : state) {
    tarnex_json::TextSource src(text);
    auto ok = src.skip();
    if (!ok) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EncodeHeartbeat(benchmark::State& s) { run_encode(s, heartbeat()); }
void BM_DecodeHeartbeat(benchmark::State& s) { run_decode(s, heartbeat()); }
void BM_ScanHeartbeat(benchmark::State& s) { run_scan(s, heartbeat()); }
void BM_EncodeTaskAssignment(benchmark::State& s) { run_encode(s, task_assignment()); }
void BM_DecodeTaskAssignment(benchmark::State& s) { run_decode(s, task_assignment()); }
void BM_ScanTaskAssignment(benchmark::State& s) { run_scan(s, task_assignment()); }
void BM_EncodeOutputChunk16K(benchmark::State& s) { run_encode(s, output_chunk()); }
void BM_DecodeOutputChunk16K(benchmark::State& s) { run_decode(s, output_chunk()); }
void BM_ScanOutputChunk16K(benchmark::State& s) { run_scan(s, output_chunk()); }

}  // namespace

BENCHMARK(BM_EncodeHeartbeat);
BENCHMARK(BM_DecodeHeartbeat);
BENCHMARK(BM_ScanHeartbeat);
BENCHMARK(BM_EncodeTaskAssignment);
BENCHMARK(BM_DecodeTaskAssignment);
BENCHMARK(BM_ScanTaskAssignment);
BENCHMARK(BM_EncodeOutputChunk16K);
BENCHMARK(BM_DecodeOutputChunk16K);
BENCHMARK(BM_ScanOutputChunk16K);
