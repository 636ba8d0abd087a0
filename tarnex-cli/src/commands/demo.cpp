#include "tarnex/cli/demo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "tarnex/base/time.h"
#include "tarnex/cli/agent/agent_files.h"
#include "tarnex/cli/agent/enroll.h"
#include "tarnex/cli/agent/http.h"
#include "tarnex/cli/agent/session.h"
#include "tarnex/cli/cli_error_causes.h"
#include "tarnex/cli/operator_commands.h"
#include "tarnex/cli/remote_run.h"
#include "tarnex/controller/server.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/id.h"
#include "tarnex/core/identity.h"
#include "tarnex/sys/clock.h"
#include "tarnex/core/logging.h"
#include "tarnex/json/writer.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/sys/unique_fd.h"

namespace tarnex_cli {
namespace {

using std::chrono::milliseconds;

constexpr int kHealthAttempts = 100;
constexpr milliseconds kPollInterval{20};
constexpr milliseconds kOutputWait{5000};
constexpr std::chrono::seconds kDemoTokenLifetime{300};
constexpr std::string_view kJobId = "job-demo-1";
constexpr std::string_view kOutputPath = "/api/jobs/job-demo-1/output";
constexpr std::string_view kExpectedOutput = "\"data\":\"demo-ok\"";

// Writes one line in one piece and flushes it: the controller thread prints to the same stream.
void print_line(std::ostream& stream, const std::string& text) {
  stream << (text + "\n");
  stream.flush();
}

// Binds 127.0.0.1 at `port` and lets go again; returns the bound port (the system's choice for 0)
// or the errno of the failing call.
tarnex::Result<std::uint16_t, int> probe_loopback_port(std::uint16_t port) {
  const tarnex_sys::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return tarnex::Err(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return tarnex::Err(errno);
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return tarnex::Err(errno);
  return ntohs(address.sin_port);
}

// A requested port is only checked and then used as given, 0 included (the controller then
// listens elsewhere and the health check fails); without one the system picks a free port.
tarnex::Result<std::uint16_t, CliError> choose_port(const std::optional<std::uint16_t>& requested) {
  auto bound = probe_loopback_port(requested.value_or(0));
  if (bound) return requested.value_or(*bound);
  const std::error_code error(bound.error(), std::generic_category());
  if (requested) {
    return tarnex::Err(CliError::http("demo port " + std::to_string(*requested) + " is unavailable: " + error.message()));
  }
  return tarnex::Err(CliError::io(error));
}

std::filesystem::path demo_directory_name() {
  const auto millis = tarnex_base::time::epoch_millis(tarnex_base::time::Clock::now());
  return std::filesystem::temp_directory_path() /
         ("corvath-tarnex-demo-" + std::to_string(::getpid()) + "-" + std::to_string(millis));
}

tarnex::Result<void, CliError> create_subdirectories(const std::filesystem::path& dir) {
  for (const char* sub : {"controller", "agent"}) {
    std::error_code error;
    std::filesystem::create_directory(dir / sub, error);
    if (error) return tarnex::Err(CliError::io(error));
  }
  return {};
}

struct PreparedStore {
  std::string fingerprint;
  std::string admin_token;
  std::string enrollment_token;
};

// Steps that need this process's own database connection; it is closed when this returns, so
// that the controller's connection is the only one while the demo runs.
tarnex::Result<PreparedStore, CliError> prepare_store(const std::filesystem::path& dir) {
  auto store = TARNEX_TRY_MAP(tarnex_store::SqliteStore::open(controller_db_path(dir).native()), wrap_store_error);
  PreparedStore prepared;
  prepared.fingerprint = TARNEX_TRY(ensure_controller_identity(dir));
  auto admin = TARNEX_TRY_MAP(tarnex_controller::create_admin_token(store), wrap_controller_error);
  if (!admin) return tarnex::Err(CliError::http("demo data dir unexpectedly reused"));
  prepared.admin_token = std::move(*admin);
  prepared.enrollment_token =
      TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid("enroll-demo"), CliError::identity);
  const auto expires_at =
      tarnex_base::time::add_saturating(tarnex_base::time::Clock::now(), kDemoTokenLifetime);
  TARNEX_TRY_MAP(store.insert_enrollment_token_hash("et-demo", tarnex_controller::hash_token(prepared.enrollment_token),
                                                    "role=web,env=demo", expires_at, 1),
                 wrap_store_error);
  return prepared;
}

std::string demo_job_body() {
  const tarnex_json::Value body = tarnex_json::Value::object({
      {"args", tarnex_json::Value::array({"demo-ok"})},
      {"confirmed_by", "demo-admin"},
      {"confirmed_high_risk", true},
      {"expires_in_seconds", 60},
      {"job_id", kJobId},
      {"nonce_prefix", "demo"},
      {"program", "printf"},
      {"selector", "role=web"},
      {"target_agent_ids", tarnex_json::Value::array()},
      {"timeout_seconds", 30},
  });
  return tarnex_json::write_compact(body, tarnex_json::KeyOrder::SortedByBytes);
}

// The controller stores each chunk as it arrives on the session, but the agent's last message
// and the controller's handling of it can still be in flight when the session returns here.
tarnex::Result<std::string, CliError> wait_for_demo_output(std::uint16_t port, const std::string& admin_token) {
  const auto deadline = std::chrono::steady_clock::now() + kOutputWait;
  for (;;) {
    std::string body = TARNEX_TRY(http_get(port, kOutputPath, admin_token));
    if (body.find(kExpectedOutput) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return body;
    tarnex_sys::real_sleeper().sleep_for(kPollInterval);
  }
}

}  // namespace

DemoGuard::~DemoGuard() {
  stop_->exchange(true, std::memory_order_seq_cst);
  if (controller_.joinable()) controller_.join();
  if (keep_temp_ == KeepTemp::No) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

tarnex::Result<void, CliError> DemoGuard::start_controller(tarnex_controller::ControllerServerConfig config) {
  const std::shared_ptr<std::atomic<bool>> stop = stop_;
  try {
    controller_ = std::thread([config = std::move(config), stop] {
      // Whatever the controller returns, or throws, shows as the health check's failure.
      try {
        (void)tarnex_controller::start_controller_server_until(config, [stop] { return stop->load(); });
      } catch (...) {
      }
    });
  } catch (const std::system_error& error) {
    return tarnex::Err(CliError::io(error.code()));
  }
  return {};
}

// The name is predictable and the temporary directory shared, so the leaf is created here,
// owner-only, and never reused: whoever made it first could have planted links in it.
tarnex::Result<void, CliError> create_demo_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return tarnex::Err(CliError::io(std::error_code(errno, std::generic_category())));
  return {};
}

tarnex::Result<void, CliError> wait_for_controller_health(std::uint16_t port) {
  for (int attempt = 0; attempt < kHealthAttempts; ++attempt) {
    auto body = http_get(port, "/healthz", std::nullopt);
    if (body && body->find("\"status\":\"ok\"") != std::string::npos) return {};
    tarnex_sys::real_sleeper().sleep_for(kPollInterval);
  }
  return tarnex::Err(CliError::http("demo controller did not become healthy"));
}

tarnex::Result<LocalAgentConfig, CliError> enroll_demo_agent(const std::filesystem::path& dir, const std::string& url,
                                                             const std::string& token) {
  const auto pair = TARNEX_TRY_MAP(tarnex_core::identity::generate_agent_key_pair(), CliError::identity);
  const tarnex_api::EnrollAgentRequest request{.token = token,
                                               .agent_id = "agent-web-01",
                                               .name = "web-01",
                                               .public_key = pair.public_key_hex,
                                               .fingerprint = pair.fingerprint,
                                               .labels = {{"role", "web"}, {"env", "demo"}}};
  const auto response = TARNEX_TRY(enroll_agent_via_controller(url, std::nullopt, request));
  const std::filesystem::path conf = dir / "agent" / "agent.conf";
  TARNEX_TRY(write_secure_file(conf, "url=" + url + "\nagent_id=" + response.agent_id +
                                         "\nname=web-01\nlabels=role=web,env=demo\nfingerprint=" + pair.fingerprint +
                                         "\ncontroller_fingerprint=" + response.controller_fingerprint + "\n"));
  TARNEX_TRY(write_secure_file(dir / "agent" / "agent_private.key", pair.private_key_hex + "\n"));
  return read_agent_config(conf);
}

tarnex::Result<void, CliError> create_demo_command_job(std::uint16_t port, const std::string& admin_token) {
  const std::string response = TARNEX_TRY(http_request(port, "POST", "/api/jobs/command", admin_token, demo_job_body()));
  if (!response.starts_with("HTTP/1.1 201")) {
    return tarnex::Err(CliError::http(response.substr(0, response.find_first_of("\r\n"))));
  }
  return {};
}

tarnex::Result<void, CliError> execute_demo(const DemoCommand& command, std::ostream& out, std::ostream& err) {
  const std::uint16_t port = TARNEX_TRY(choose_port(command.port));
  const std::filesystem::path dir = demo_directory_name();
  TARNEX_TRY(create_demo_directory(dir));
  // From here on every way out removes the directory (unless kept) and stops the controller.
  DemoGuard guard(dir, command.keep_temp ? DemoGuard::KeepTemp::Yes : DemoGuard::KeepTemp::No);
  TARNEX_TRY(create_subdirectories(dir));
  const PreparedStore prepared = TARNEX_TRY(prepare_store(dir));

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  TARNEX_TRY(guard.start_controller({.host = "127.0.0.1",
                                     .port = port,
                                     .data_dir = dir,
                                     .db = std::nullopt,
                                     .external_url = url,
                                     .tls_cert = std::nullopt,
                                     .tls_key = std::nullopt}));
  TARNEX_TRY(wait_for_controller_health(port));
  const LocalAgentConfig agent = TARNEX_TRY(enroll_demo_agent(dir, url, prepared.enrollment_token));
  TARNEX_TRY(run_agent_heartbeat_once(agent));
  TARNEX_TRY(create_demo_command_job(port, prepared.admin_token));
  TARNEX_TRY(run_agent_heartbeat_once(agent));
  const std::string output = TARNEX_TRY(wait_for_demo_output(port, prepared.admin_token));
  if (output.find(kExpectedOutput) == std::string::npos) {
    return tarnex::Err(CliError::http("demo command output was not observed: " + output));
  }
  const std::vector<std::string> lines = TARNEX_TRY(render_job_output_api_for_cli(output));

  print_line(out, "demo controller: " + url);
  print_line(out, "demo admin: " + url + "/admin");
  print_line(out, "demo controller fingerprint: " + prepared.fingerprint);
  print_line(err, tarnex_core::logging::format_warning_message(
                      "demo uses insecure HTTP controller URL: " + url +
                      "; HTTP is test-only and not encrypted; use HTTPS for product or production environments"));
  if (command.keep_temp) print_line(out, "demo data dir: " + display_path(dir));
  print_line(out, "demo command output: demo-ok");
  for (const std::string& line : lines) print_line(out, line);
  return {};
}

}  // namespace tarnex_cli
