#include "tarnex/cli/agent/enroll.h"

#include <gtest/gtest.h>

#include "scripted_peer.h"
#include "tarnex/core/identity.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using tarnex_cli_test::PeerConnection;
using tarnex_cli_test::PeerRequest;
using tarnex_cli_test::PeerTransport;
using tarnex_cli_test::ScriptedPeer;

class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override { controller_ = *tarnex_core::identity::generate_agent_key_pair(); }

  std::string response(const std::string& fingerprint, const std::string& extra = "") const {
    return "{" + extra + "\"agent_id\":\"agent-web-01\",\"controller_public_key\":\"" + controller_.public_key_hex +
           "\",\"controller_fingerprint\":\"" + fingerprint + "\"}";
  }

  static ScriptedPeer::Handler answer(unsigned status, std::string body, std::optional<PeerRequest>* seen = nullptr) {
    return [=](PeerConnection& c) {
      auto request = c.read_request();
      if (seen != nullptr) *seen = request;
      c.respond(status, "Whatever", body);
    };
  }

  tarnex_controller::EnrollAgentRequest request_{"secret-token", "agent-web-01", "web-01", "pk", "fp",
                                                 {{"role", "web"}, {"env", "demo"}}};
  tarnex_core::identity::AgentKeyPair controller_;
};

TEST_F(Enrollment, PostsTheRequestAndReadsTheAnswer) {
  std::optional<PeerRequest> seen;
  ScriptedPeer peer(PeerTransport::Plain, {answer(201, response(controller_.fingerprint, "\"extra\":[1],"), &seen)});
  auto enrolled = enroll_agent_via_controller(peer.url() + "/ignored", std::nullopt, request_);
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->agent_id, "agent-web-01");
  EXPECT_EQ(enrolled->controller_fingerprint, controller_.fingerprint);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/api/agents/enroll");
  EXPECT_EQ(seen->headers["content-type"], "application/json");
  EXPECT_EQ(seen->headers.count("authorization"), 0u);
  EXPECT_EQ(seen->body,
            "{\"token\":\"secret-token\",\"agent_id\":\"agent-web-01\",\"name\":\"web-01\",\"public_key\":\"pk\","
            "\"fingerprint\":\"fp\",\"labels\":[{\"key\":\"role\",\"value\":\"web\"},{\"key\":\"env\",\"value\":\"demo\"}]}");
  EXPECT_TRUE(peer.finish());
}

TEST_F(Enrollment, RefusesEveryAnswerButAConsistent201) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"200 is not created", 200, response(controller_.fingerprint), "http error: HTTP/1.1 200 OK"},
      {"refused token", 401, "{\"error\":\"invalid_enrollment_token\"}", "http error: HTTP/1.1 401 Unauthorized"},
      {"no standard reason", 599, "{}", "http error: HTTP/1.1 599 request failed"},
      {"no fingerprint", 201,
       "{\"agent_id\":\"a\",\"controller_public_key\":\"" + controller_.public_key_hex + "\"}",
       "http error: missing field `controller_fingerprint` at line 1 column 107"},
      {"fingerprint of another key", 201, response(std::string(64, 'a')),
       "http error: controller fingerprint does not match controller public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(PeerTransport::Plain, {answer(c.status, c.body)});
    auto refused = enroll_agent_via_controller(peer.url(), std::nullopt, request_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(refused.error().message().find("secret-token"), std::string::npos);
    EXPECT_TRUE(peer.finish());
  }
}

TEST_F(Enrollment, OverHttpsTrustsTheGivenCa) {
  tarnex_testing::TempDir dir;
  auto pki = tarnex_cli_test::make_test_pki(dir.path());
  ScriptedPeer peer(PeerTransport::Tls, {answer(201, response(controller_.fingerprint)), [](PeerConnection&) {}},
                    &pki);
  auto enrolled = enroll_agent_via_controller(peer.url(), pki.ca_cert, request_);
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  auto untrusted = enroll_agent_via_controller(peer.url(), std::nullopt, request_);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos);
  EXPECT_TRUE(peer.finish());
}

}  // namespace
}  // namespace tarnex_cli
