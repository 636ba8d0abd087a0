#pragma once

// The start of the operator's road that several tests share: a fresh working directory,
// `controller init` in it, `controller start` on a free loopback port, and an enrollment token.
// Tests derive their suite from ControllerRoad and go on from there with the agent.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "loopback.h"
#include "tarnex/testing/files.h"
#include "text_match.h"

namespace corvath_e2e {

enum class Scheme { Http, Https };

class ControllerRoad : public ::testing::Test {
 protected:
  // `controller init --data-dir ctl`; the admin token and the fingerprint it printed are kept.
  // Call with ASSERT_NO_FATAL_FAILURE.
  void init_controller() {
    const RunResult init = run_corvath({"controller", "init", "--data-dir", "ctl"}, in_dir_);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    admin_token_ = capture(init.out, "admin token: (admin-" + kUlid + ")\n");
    fingerprint_ = capture(init.out, "controller fingerprint: ([0-9a-f]{64})\n");
  }

  // `controller start` on a free port with the URL it serves at as its external URL, `extra`
  // (TLS options) after the common ones; returns once it printed that URL and, over plain HTTP,
  // answers /healthz. Call with ASSERT_NO_FATAL_FAILURE.
  void start_controller(Scheme scheme = Scheme::Http, const std::vector<std::string>& extra = {}) {
    port_ = free_port();
    url_ = std::string(scheme == Scheme::Http ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"controller", "start",     "--host",         "127.0.0.1", "--port",
                                     std::to_string(port_), "--data-dir", "ctl", "--external-url", url_};
    args.insert(args.end(), extra.begin(), extra.end());
    controller_ = std::make_unique<BackgroundCorvath>(args, dir_.path() / "controller.err", in_dir_);
    ASSERT_TRUE(controller_->wait_for_output("controller external url: " + url_ + "\n", kWaitBoundMs))
        << controller_->out() << tarnex_testing::read_file(dir_.path() / "controller.err");
    if (scheme == Scheme::Https) return;
    // The start-up lines come before the bind; each refused connection returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitBoundMs);
    while (http_get_text(port_, "/healthz", std::nullopt).empty() && std::chrono::steady_clock::now() < deadline) {
    }
  }

  // `enroll-token create` with `extra` options; the token without its line end. Call with
  // ASSERT_NO_FATAL_FAILURE.
  void create_enrollment_token(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"enroll-token", "create", "--data-dir", "ctl"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult token = run_corvath(args, in_dir_);
    ASSERT_EQ(token.exit_code, 0) << token.err;
    enrollment_token_ = token.out.substr(0, token.out.size() - 1);
  }

  TempDir dir_;
  const RunOptions in_dir_{.cwd = dir_.path()};
  std::string admin_token_;
  std::string fingerprint_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::unique_ptr<BackgroundCorvath> controller_;
  std::string enrollment_token_;
};

}  // namespace corvath_e2e
