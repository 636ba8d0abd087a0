// `run` against a controller whose certificate comes from a private CA: the command line has no
// CA option, so an operator trusts that CA through the TLS library's SSL_CERT_FILE. The README's
// fleet guide relies on this.

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "controller_road.h"
#include "harness.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/tls_material.h"
#include "text_match.h"

namespace corvath_e2e {
namespace {

class PrivateCa : public ControllerRoad {};

TEST_F(PrivateCa, RunTrustsTheCaNamedBySslCertFile) {
  ASSERT_NO_FATAL_FAILURE(init_controller());
  const std::string& admin_token = admin_token_;
  const RunOptions& in_dir = in_dir_;
  const TempDir& dir = dir_;

  // The controller's certificate is its own trust anchor; a second one stands for another CA.
  const tarnex_testing::TestKey key;
  const tarnex_testing::TestKey other_key;
  std::ofstream(dir.path() / "ca.pem") << key.self_signed_pem();
  std::ofstream(dir.path() / "other-ca.pem") << other_key.self_signed_pem();
  std::ofstream(dir.path() / "tls.key") << key.pkcs8_pem();
  ASSERT_EQ(::chmod((dir.path() / "tls.key").c_str(), 0600), 0);

  ASSERT_NO_FATAL_FAILURE(start_controller(Scheme::Https, {"--tls-cert", "ca.pem", "--tls-key", "tls.key"}));
  const std::string& url = url_;

  ASSERT_NO_FATAL_FAILURE(create_enrollment_token({"--labels", "role=web"}));
  const RunResult enrolled = run_corvath({"agent", "init", "--data-dir", "web-01", "--url", url, "--tls-ca-cert",
                                          "ca.pem", "--token", enrollment_token_, "--name", "web-01"},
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
