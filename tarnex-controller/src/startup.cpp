// The controller's start-up: checks, store, identity, the start-up events and lines, then the
// serving loop.

#include <cstdio>
#include <string>

#include "store_parts/audit_writes.h"
#include "store_parts/target_sweep.h"
#include "tarnex/controller/server.h"
#include "tarnex/core/logging.h"
#include "tarnex/sys/clock.h"
#include "transport.h"

namespace tarnex_controller {
namespace {

constexpr std::string_view kTarget = "tarnex_controller";

void write_line(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// No session outlives the process that served it, so a task delivered before this start that has
// no final message will never get one: its target is finished now, with every assignment that
// expired while the controller was down. This runs before serving, while no session can be
// open and nothing else waits for the store, in batches that each commit on their own; the
// targets left are at most one per agent that had a task under way. A store that cannot write
// does not keep the controller from serving: it is logged, and the periodic sweep retries each
// target once its agent has no session open.
void finish_targets_of_ended_sessions(tarnex_store::SqliteStore& store) {
  auto finished = sweep_all_overdue_targets(store, tarnex_sys::system_clock().now());
  if (!finished) {
    tarnex_core::logging::warn(kTarget, "controller_target_sweep_failed", {{"error", finished.error().message()}});
  }
}

}  // namespace

tarnex::Result<void, ControllerError> start_controller_server_until(ControllerServerConfig config, StopCondition stop,
                                                                    ServerOptions options) {
  TARNEX_TRY(validate_transport(config));
  const std::string db_path = config.db ? *config.db : controller_db_path(config.data_dir).string();
  auto store = TARNEX_TRY_MAP(tarnex_store::SqliteStore::open(db_path), ControllerError::store);
  ControllerIdentity identity = TARNEX_TRY(load_controller_identity(config.data_dir));

  const std::string bind_addr = config.host + ":" + std::to_string(config.port);
  tarnex_core::logging::info(kTarget, "controller_started",
                             {{"bind_addr", bind_addr},
                              {"external_url", config.external_url.value_or("")},
                              {"tls_enabled", config.tls_cert.has_value()},
                              {"controller_fingerprint", identity.fingerprint}});
  const std::optional<std::string> insecure = insecure_http_transport_target(config);
  if (insecure) {
    tarnex_core::logging::warn(kTarget, "insecure_http_transport_enabled", {{"transport_target", *insecure}});
    TARNEX_TRY(audit_insecure_http_transport_enabled(store, *insecure, tarnex_sys::system_clock().now()));
  }

  finish_targets_of_ended_sessions(store);

  write_line(stdout, "controller listening on " + bind_addr);
  if (config.external_url) write_line(stdout, "controller external url: " + *config.external_url);
  if (config.tls_cert) write_line(stdout, "controller transport: https");
  if (insecure) {
    write_line(stderr, tarnex_core::logging::format_warning_message(
                           "insecure HTTP controller URL enabled: " + *insecure +
                           "; HTTP is test-only and not encrypted; use HTTPS for product or production environments"));
  }
  return run_controller_server(std::move(config), std::move(store), std::move(identity), std::move(stop),
                               std::move(options));
}

tarnex::Result<void, ControllerError> start_controller_server(ControllerServerConfig config) {
  return start_controller_server_until(std::move(config), [] { return false; });
}

}  // namespace tarnex_controller
