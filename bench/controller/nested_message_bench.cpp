// The controller's peak memory when one authenticated agent sends the largest text message the
// controller accepts (64 MiB), made of nested arrays and with its payload before its type, so
// that the payload must be held until the type is known.
//
// Usage: nested_message_bench [--corvath PATH] [--shape wide|deep|all] [--bytes N]
//
// For each shape it starts a real controller (`corvath controller start`) on a free port of
// 127.0.0.1 in a scratch directory, enrols an agent with `corvath agent init`, runs the session's
// handshake over a raw WebSocket, sends the message as one text frame, and reports the
// controller's peak resident memory (VmHWM) before and after, how the session ended and whether
// the controller still serves. Shapes: "wide" is [[0,0,...],[0,0,...],...] (each element a
// value of its own), "deep" is [[[[...]]]] nested far beyond the reader's depth limit. The
// figure is compared with the message's own size, the least any reader must hold.

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "local_fleet.h"
#include "simulated_agent.h"
#include "tarnex/testing/net_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvath_bench::SessionStage;
using corvath_bench::SimulatedAgent;

constexpr std::size_t kMessageMax = 64u * 1024u * 1024u;

// The envelope around a facts snapshot whose payload comes before its type; the payload is made
// of nested arrays and fills the message to `size` bytes.
std::string nested_message(const std::string& agent_id, const std::string& shape, std::size_t size) {
  const std::string head = R"({"protocol_version":1,"message_id":"msg-nested","correlation_id":"c","agent_id":")" +
                           agent_id + R"(","timestamp_ms":1,"payload":{"payload":)";
  const std::string tail = R"(,"type":"facts_snapshot"}})";
  const std::size_t room = size - head.size() - tail.size();
  std::string body;
  body.reserve(room);
  if (shape == "deep") {
    body.append(room / 2, '[');
    body.append(room / 2, ']');
  } else {
    // Rows of 1,000 zeros: "[0,0,...,0]" is 2,001 bytes, plus a comma between rows.
    constexpr std::size_t kRow = 1000;
    std::string row = "[0";
    for (std::size_t i = 1; i < kRow; ++i) row += ",0";
    row += "]";
    body += "[";
    while (body.size() + row.size() + 2 <= room) {
      if (body.size() > 1) body += ",";
      body += row;
    }
    body += "]";
  }
  return head + body + tail;
}

int run_shape(const std::string& corvath, const std::string& shape, std::size_t size) {
  corvath_bench::ScratchDir dir("nested_message_bench");
  corvath_bench::LocalFleet fleet(corvath, dir.path(), {.name = "big-01", .labels = ""});
  if (!fleet.ready()) {
    std::fprintf(stderr, "%s\n", fleet.failure().c_str());
    return 1;
  }
  const std::uint16_t port = fleet.port();
  corvath_bench::ControllerProcess& controller = fleet.controller();
  const SimulatedAgent* agent = &fleet.agent();

  const std::string message = nested_message(agent->id, shape, size);
  const long before = controller.status_kib("VmHWM:");
  tarnex_testing::Connection c(port, nullptr, 120);
  if (!c.connected() || corvath_bench::authenticate(c, *agent, "corr-nested") != SessionStage::Data ||
      !c.send_text(corvath_bench::encode_agent_message(
          tarnex_protocol::WirePayload::Heartbeat{agent->id, "online"}, agent->id, "corr-nested"))) {
    std::fprintf(stderr, "the session's handshake failed\n");
    return 1;
  }
  const auto sent_at = Clock::now();
  const bool sent = c.send_text(message);
  // The controller ends the session: a close frame or the connection dropped.
  std::string ending = "no answer";
  if (auto frame = c.read_frame()) {
    ending = frame->opcode == 0x8 ? "close frame" : "frame with opcode " + std::to_string(frame->opcode);
  } else {
    ending = "connection dropped";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - sent_at).count();
  const long after = controller.status_kib("VmHWM:");
  const bool alive = controller.alive();
  const bool serving = alive && corvath_bench::healthy(port);
  std::printf("%s: %zu-byte message (%s), sent %s, session ended by %s after %.1f s\n", shape.c_str(),
              message.size(), shape == "deep" ? "nested arrays, far deeper than the depth limit"
                                              : "arrays of 1,000 zeros in one array",
              sent ? "in full" : "in part", ending.c_str(), seconds);
  std::printf("  controller VmHWM before %ld KiB, after %ld KiB (+%.0f MiB; %.1f x the message)\n", before, after,
              static_cast<double>(after - before) / 1024.0,
              static_cast<double>(after - before) * 1024.0 / static_cast<double>(message.size()));
  if (!alive) std::printf("  the controller died: %s\n", controller.how_it_ended().c_str());
  std::printf("  controller still serving: %s\n", serving ? "yes" : "no");
  const std::string log = corvath_bench::read_text(dir.path() / "controller.err");
  const std::size_t failed = log.find("controller_websocket_failed");
  if (failed != std::string::npos) {
    const std::size_t line_start = log.rfind('\n', failed) + 1;
    const std::string raw = log.substr(line_start, log.find('\n', failed) - line_start);
    // The log's colour sequences (ESC [ ... m) are left out.
    std::string line;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b') {
        while (i < raw.size() && raw[i] != 'm') ++i;
        continue;
      }
      line += raw[i];
    }
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    std::printf("  log: %s\n", line.c_str());
  }
  return serving ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corvath = CORVATH_BINARY;
  std::string shape = "all";
  std::size_t size = kMessageMax;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corvath") corvath = argv[i + 1];
    else if (flag == "--shape") shape = argv[i + 1];
    else if (flag == "--bytes") size = std::stoul(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: nested_message_bench [--corvath PATH] [--shape wide|deep|all] [--bytes N]\n");
      return 2;
    }
  }
  int failures = 0;
  for (const char* s : {"wide", "deep"}) {
    if (shape == "all" || shape == s) failures += run_shape(corvath, s, size);
  }
  return failures == 0 ? 0 : 1;
}
