#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "tarnex/base/result.h"
#include "tarnex/cli/agent/agent_files.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/cli/commands.h"
#include "tarnex/controller/config.h"

// `corvath demo`: the whole road of a command job inside this process, on 127.0.0.1, in a fresh
// temporary data directory that is gone again afterwards.
namespace tarnex_cli {

// Owns the demo's directory from its creation and the controller thread from its start. Its
// end stops the controller (the flag is the server's stop condition), joins the thread, whose
// outcome is of no interest any more, and removes the directory unless it is to be kept.
class DemoGuard {
 public:
  enum class KeepTemp { No, Yes };

  DemoGuard(std::filesystem::path dir, KeepTemp keep_temp) : dir_(std::move(dir)), keep_temp_(keep_temp) {}
  DemoGuard(const DemoGuard&) = delete;
  DemoGuard& operator=(const DemoGuard&) = delete;
  ~DemoGuard();

  // Runs the controller on a thread of its own until the guard ends; Io when the system refuses
  // the thread.
  tarnex::Result<void, CliError> start_controller(tarnex_controller::ControllerServerConfig config);

 private:
  std::filesystem::path dir_;
  KeepTemp keep_temp_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread controller_;
};

// Creates the demo's directory itself with mode 0700; a path that exists in any form, a link
// included, is an Io error.
tarnex::Result<void, CliError> create_demo_directory(const std::filesystem::path& dir);

// GET /healthz on 127.0.0.1 until it answers {"status":"ok"}: 100 attempts, 20 ms apart.
tarnex::Result<void, CliError> wait_for_controller_health(std::uint16_t port);

// Enrolls "web-01" with the demo token and writes its files under <dir>/agent/; returns the
// configuration read back from them.
tarnex::Result<LocalAgentConfig, CliError> enroll_demo_agent(const std::filesystem::path& dir, const std::string& url,
                                                             const std::string& token);

// POST /api/jobs/command for `printf demo-ok` on role=web; anything but 201 fails with the
// status line.
tarnex::Result<void, CliError> create_demo_command_job(std::uint16_t port, const std::string& admin_token);

tarnex::Result<void, CliError> execute_demo(const DemoCommand& command, std::ostream& out, std::ostream& err);

}  // namespace tarnex_cli
