// What one enrolled agent that sends as much as it may can cost the controller's disk and
// memory, against a real controller (`corvath controller start`) on 127.0.0.1.
//
// Usage: agent_data_bench [--corvath PATH] [--seconds N]
//
// 1. Back-to-back sessions for N seconds (default 30), each sending a facts and a metrics
//    snapshot of just under 1 MiB. Reports the sessions run, the bytes sent and the growth of
//    the database file (goal: under 10 MiB), and that growth as a share of the bytes sent.
// 2. 50 security events of the largest size the controller stores (each text 64 KiB as
//    written in JSON), written straight into the database, then GET /api/audit. Reports the
//    controller's peak resident memory above its resident memory at rest (goal: under 64 MiB)
//    and as a multiple of the answer's size.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "local_fleet.h"
#include "simulated_agent.h"
#include "tarnex/testing/net_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvath_bench::SessionStage;
namespace wire = tarnex_protocol;

constexpr std::size_t kTextMax = 64 * 1024;

bool snapshot_session(std::uint16_t port, const corvath_bench::SimulatedAgent& agent, const std::string& body) {
  tarnex_testing::Connection c(port, nullptr, 30);
  if (!c.connected() || corvath_bench::authenticate(c, agent, "corr-data") != SessionStage::Data) return false;
  const auto send = [&](wire::WirePayload payload) {
    return c.send_text(corvath_bench::encode_agent_message(std::move(payload), agent.id, "corr-data"));
  };
  if (!send(wire::WirePayload::Heartbeat{agent.id, "online"}) ||
      !send(wire::WirePayload::FactsSnapshot{agent.id, body}) ||
      !send(wire::WirePayload::MetricsSnapshot{agent.id, body})) {
    return false;
  }
  const auto frame = c.read_frame();
  return frame && frame->opcode == 0x8;
}

int snapshot_flood(const std::string& corvath, int seconds) {
  corvath_bench::ScratchDir dir("agent_data_bench_snapshots");
  corvath_bench::LocalFleet fleet(corvath, dir.path(), {.name = "data-01", .labels = ""});
  if (!fleet.ready()) {
    std::fprintf(stderr, "%s\n", fleet.failure().c_str());
    return 1;
  }
  const auto database = dir.path() / "ctl" / "controller" / "tarnex.db";
  const std::string body = R"({"pad":")" + std::string(1024 * 1024 - 16, 'x') + R"("})";
  const auto at_rest = std::filesystem::file_size(database);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  int sessions = 0;
  int failed = 0;
  while (Clock::now() < until) {
    if (snapshot_session(fleet.port(), fleet.agent(), body)) {
      ++sessions;
    } else {
      ++failed;
    }
  }
  const double grown = static_cast<double>(std::filesystem::file_size(database) - at_rest) / (1024.0 * 1024.0);
  const double sent = static_cast<double>(sessions) * 2.0 * static_cast<double>(body.size()) / (1024.0 * 1024.0);
  std::printf("snapshots: %d sessions in %d s (%d failed), %.0f MiB of snapshots sent\n", sessions, seconds, failed,
              sent);
  std::printf("  database grew %.1f MiB (goal < 10 MiB; %.3f of what was sent)\n", grown, sent > 0 ? grown / sent : 0);
  return grown < 10.0 && failed == 0 ? 0 : 1;
}

// 50 events whose action and detail are each as large as a security event may carry.
bool write_largest_events(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_busy_timeout(db, 10000);
  const std::string action(kTextMax - 2, 'a');
  const std::string value = "detail=" + std::string(kTextMax - 2, 'd');
  sqlite3_stmt* insert = nullptr;
  bool ok = sqlite3_prepare_v2(db,
                               "INSERT INTO audit_events (category, action, actor, target, value_kind, value_text, "
                               "occurred_at) VALUES ('security', ?1, 'agent', 'data-01', 'plain', ?2, 1)",
                               -1, &insert, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < 50; ++i) {
    sqlite3_bind_text(insert, 1, action.data(), static_cast<int>(action.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return ok;
}

int audit_memory(const std::string& corvath) {
  corvath_bench::ScratchDir dir("agent_data_bench_audit");
  corvath_bench::LocalFleet fleet(corvath, dir.path(), {.name = "data-01", .labels = ""});
  if (!fleet.ready() || !write_largest_events(dir.path() / "ctl" / "controller" / "tarnex.db")) {
    std::fprintf(stderr, "cannot set up the audit rows: %s\n", fleet.failure().c_str());
    return 1;
  }
  corvath_bench::ControllerProcess& controller = fleet.controller();
  const long at_rest = controller.status_kib("VmRSS:");
  const long peak_before = controller.status_kib("VmHWM:");
  const auto answer = corvath_bench::http_request(fleet.port(), "GET", "/api/audit", fleet.admin_token(), "", 60);
  const long peak_after = controller.status_kib("VmHWM:");
  if (!answer || answer->status != 200) {
    std::fprintf(stderr, "GET /api/audit failed\n");
    return 1;
  }
  const double above = static_cast<double>(peak_after - at_rest) / 1024.0;
  const double answer_mib = static_cast<double>(answer->body.size()) / (1024.0 * 1024.0);
  std::printf("audit: 50 rows of the largest size, answer %.1f MiB\n", answer_mib);
  std::printf("  controller VmRSS at rest %ld KiB, VmHWM before %ld KiB, after %ld KiB\n", at_rest, peak_before,
              peak_after);
  std::printf("  peak above rest %.1f MiB (goal < 64 MiB; %.1f x the answer)\n", above, above / answer_mib);
  return above < 64.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corvath = CORVATH_BINARY;
  int seconds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--corvath") {
      corvath = argv[i + 1];
    } else if (flag == "--seconds") {
      seconds = std::stoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: agent_data_bench [--corvath PATH] [--seconds N]\n");
      return 2;
    }
  }
  return snapshot_flood(corvath, seconds) + audit_memory(corvath) == 0 ? 0 : 1;
}
