#include "tarnex/cli/agent/enroll.h"

#include <gtest/gtest.h>

#include "tarnex/core/identity.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/scripted_peer.h"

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

  tarnex_api::EnrollAgentRequest request_{"secret-token", "agent-web-01", "web-01", "pk", "fp",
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

// A failed enrollment's key is given up only when the answer proves that the controller holds no
// agent with the request's name and key. A key made for the request was sent nowhere else, so
// any refusal of the request proves it; a key staged by an earlier run needs a refusal of the
// key itself.
TEST(EnrollmentFateByAnswer, OnlyAProofOfNoStoredAgentGivesTheKeyUp) {
  using enum EnrollmentFate;
  auto error = [](const std::string& text) { return "{\"error\":\"" + text + "\"}"; };
  struct Case {
    const char* name;
    std::optional<HttpResponse> answer;
    EnrollmentFate fresh;   // the key was made for this request
    EnrollmentFate staged;  // the key was staged by an earlier agent init
  };
  const Case cases[] = {
      {"no answer", std::nullopt, MaybeRegistered, MaybeRegistered},
      {"the name or key is another agent's", HttpResponse{409, error("duplicate_agent")}, Unregistered, Unregistered},
      {"a conflict that may come after the agent was stored",
       HttpResponse{409, error("duplicate_or_constraint_violation")}, MaybeRegistered, MaybeRegistered},
      {"a 409 that is not the controller's", HttpResponse{409, "<html>conflict</html>"}, Unregistered,
       MaybeRegistered},
      {"refused name", HttpResponse{400, error("invalid agent name: bad name")}, Unregistered, Unregistered},
      {"refused label", HttpResponse{400, error("invalid agent label: k=a b")}, Unregistered, Unregistered},
      {"blank id", HttpResponse{400, error("agent id cannot be empty")}, Unregistered, Unregistered},
      {"refused key", HttpResponse{400, error("invalid public key")}, Unregistered, Unregistered},
      {"key and fingerprint apart", HttpResponse{400, error("agent fingerprint does not match public key")},
       Unregistered, Unregistered},
      {"token used up", HttpResponse{400, error("enrollment token max uses exceeded")}, Unregistered,
       MaybeRegistered},
      {"token expired", HttpResponse{400, error("enrollment token is expired")}, Unregistered, MaybeRegistered},
      {"token revoked", HttpResponse{400, error("enrollment token is revoked")}, Unregistered, MaybeRegistered},
      {"token's own labels", HttpResponse{400, error("invalid default label, expected key=value: role")},
       Unregistered, MaybeRegistered},
      {"a 400 without the controller's body", HttpResponse{400, "Bad Request"}, Unregistered, MaybeRegistered},
      {"unknown token", HttpResponse{401, error("invalid_enrollment_token")}, Unregistered, MaybeRegistered},
      {"not found", HttpResponse{404, error("not_found")}, Unregistered, MaybeRegistered},
      {"body too large", HttpResponse{413, ""}, Unregistered, MaybeRegistered},
      {"server error", HttpResponse{500, error("store error: Sqlite")}, MaybeRegistered, MaybeRegistered},
      {"store busy", HttpResponse{503, error("store_busy")}, MaybeRegistered, MaybeRegistered},
      {"gateway", HttpResponse{502, ""}, MaybeRegistered, MaybeRegistered},
      {"a 201 the agent refuses", HttpResponse{201, "{}"}, MaybeRegistered, MaybeRegistered},
      {"a redirect", HttpResponse{307, ""}, MaybeRegistered, MaybeRegistered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enrollment_fate(EnrollmentKey::MadeForThisRequest, c.answer), c.fresh);
    EXPECT_EQ(enrollment_fate(EnrollmentKey::StagedEarlier, c.answer), c.staged);
  }
}

// Values are JSON string contents, escapes included.
std::string answer_json(const std::string& agent_id, const std::string& key, const std::string& fingerprint) {
  return "{\"agent_id\":\"" + agent_id + "\",\"controller_public_key\":\"" + key +
         "\",\"controller_fingerprint\":\"" + fingerprint + "\"}";
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(Enrollment, RefusesAnAnswerValueThatBreaksTheRulesOfTheAgentsOwnValues) {
  const std::string key = controller_.public_key_hex;
  const std::string fp = controller_.fingerprint;
  const std::string long_id(129, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"line break in agent_id", answer_json("agent-web-01\\ntls_ca_cert=/etc/shadow", key, fp),
       "http error: enrollment answer has an invalid agent_id: \"agent-web-01\\ntls_ca_cert=/etc/shadow\" (it holds a "
       "control character)"},
      {"129-byte agent_id, shown cut", answer_json(long_id, key, fp),
       "http error: enrollment answer has an invalid agent_id: \"" + std::string(80, 'x') +
           "... (129 bytes)\" (it is longer than 128 bytes)"},
      {"blank agent_id", answer_json(" \\t", key, fp),
       "http error: enrollment answer has an invalid agent_id: \" \\t\" (it is blank)"},
      {"upper-case fingerprint", answer_json("agent-web-01", key, upper(fp)),
       "http error: enrollment answer has an invalid controller_fingerprint: \"" + upper(fp) +
           "\" (it is not 64 lower-case hex digits)"},
      {"short fingerprint", answer_json("agent-web-01", key, fp.substr(1)),
       "http error: enrollment answer has an invalid controller_fingerprint: \"" + fp.substr(1) +
           "\" (it is not 64 lower-case hex digits)"},
      {"control character in the key", answer_json("agent-web-01", key.substr(1) + "\\u0085", fp),
       "http error: enrollment answer has an invalid controller_public_key: \"" + key.substr(1) +
           "\\u{85}\" (it is not 64 lower-case hex digits)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(PeerTransport::Plain, {answer(201, c.body)});
    auto refused = enroll_agent_via_controller(peer.url(), std::nullopt, request_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_TRUE(peer.finish());
  }
  ScriptedPeer peer(PeerTransport::Plain, {answer(201, answer_json(std::string(128, 'x'), key, fp))});
  auto longest = enroll_agent_via_controller(peer.url(), std::nullopt, request_);
  EXPECT_TRUE(longest) << longest.error().message();
  EXPECT_TRUE(peer.finish());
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
