// `run` against a controller whose certificate comes from a private CA: the command line has no
// CA option, so an operator trusts that CA through the TLS library's SSL_CERT_FILE. The README's
// fleet guide relies on this.

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "loopback.h"
#include "tarnex/testing/files.h"
#include "text_match.h"
#include "tls_test_material.h"

namespace corvath_e2e {
namespace {

TEST(PrivateCa, RunTrustsTheCaNamedBySslCertFile) {
  TempDir dir;
  const RunOptions in_dir{.cwd = dir.path()};
  const RunResult init = run_corvath({"controller", "init", "--data-dir", "ctl"}, in_dir);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const std::string admin_token = capture(init.out, "admin token: (admin-" + kUlid + ")\n");

  // The controller's certificate is its own trust anchor; a second one stands for another CA.
  const tarnex_testing::TestKey key;
  const tarnex_testing::TestKey other_key;
  std::ofstream(dir.path() / "ca.pem") << key.self_signed_pem();
  std::ofstream(dir.path() / "other-ca.pem") << other_key.self_signed_pem();
  std::ofstream(dir.path() / "tls.key") << key.pkcs8_pem();
  ASSERT_EQ(::chmod((dir.path() / "tls.key").c_str(), 0600), 0);

  const std::uint16_t port = free_port();
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  BackgroundCorvath controller({"controller", "start", "--host", "127.0.0.1", "--port", std::to_string(port),
                                "--data-dir", "ctl", "--external-url", url, "--tls-cert", "ca.pem", "--tls-key",
                                "tls.key"},
                               dir.path() / "controller.err", in_dir);
  ASSERT_TRUE(controller.wait_for_output("controller listening on 127.0.0.1:" + std::to_string(port) + "\n", 20000))
      << controller.out() << tarnex_testing::read_file(dir.path() / "controller.err");

  const RunResult token = run_corvath({"enroll-token", "create", "--data-dir", "ctl", "--labels", "role=web"}, in_dir);
  ASSERT_EQ(token.exit_code, 0) << token.err;
  const RunResult enrolled =
      run_corvath({"agent", "init", "--data-dir", "web-01", "--url", url, "--tls-ca-cert", "ca.pem", "--token",
                   token.out.substr(0, token.out.size() - 1), "--name", "web-01"},
                  in_dir);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;

  struct RunCase {
    std::string name;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out;
    std::string err_contains;
  };
  const RunCase cases[] = {
      {.name = "system roots only", .env = {}, .exit_code = 2, .out = "",
       .err_contains = "certificate verify failed"},
      {.name = "another CA", .env = {{"SSL_CERT_FILE", (dir.path() / "other-ca.pem").string()}}, .exit_code = 2,
       .out = "", .err_contains = "certificate verify failed"},
      {.name = "the controller's CA", .env = {{"SSL_CERT_FILE", (dir.path() / "ca.pem").string()}}, .exit_code = 0,
       .out = "job_id=job-ca\ntarget_count=1\n", .err_contains = ""},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run =
        run_corvath({"run", "--controller-url", url, "--admin-token", admin_token, "--selector", "role=web",
                     "--confirm-risk", "--job-id", "job-ca", "--", "uname", "-r"},
                    RunOptions{.env = c.env, .cwd = dir.path()});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_NE(run.err.find(c.err_contains), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace corvath_e2e
