#include <gtest/gtest.h>

#include "admin_assets.h"
#include "controller_fixture.h"

namespace tarnex_controller {
namespace {

using testing::ControllerTest;

constexpr const char* kJson = "application/json";
const std::string kNotFound = "{\"error\":\"not_found\"}\n";
const std::string kUnauthorized = "{\"error\":\"unauthorized\"}\n";

class RouterTest : public ControllerTest {
 protected:
  std::string bearer() const { return "Bearer " + admin_token_; }
};

// The emptiest request the server can hand over: its request line reads " / HTTP/1.1", which
// names no method the router knows and a target outside the API.
TEST_F(RouterTest, RequestWithoutMethodOrTargetIsNotFound) {
  const HttpResponse answer = send("", "");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.content_type, kJson);
  EXPECT_EQ(answer.headers, std::vector<HttpHeader>{});
  EXPECT_EQ(answer.body, kNotFound);
}

TEST_F(RouterTest, PublicRoutesNeedNoToken) {
  struct Case {
    const char* method;
    const char* target;
    std::uint16_t status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"GET", "/healthz", 200, kJson, "{\"status\":\"ok\"}\n"},
      {"HEAD", "/healthz", 404, kJson, kNotFound},
      {"POST", "/healthz", 404, kJson, kNotFound},
      {"GET", "/favicon.ico", 204, "image/x-icon", ""},
      {"GET", "/admin?token=x", 200, "text/html; charset=utf-8", std::string(find_admin_asset("/admin")->body)},
      {"GET", "/admin/", 200, "text/html; charset=utf-8", std::string(find_admin_asset("/admin/")->body)},
      {"GET", "/admin/index.html", 200, "text/html; charset=utf-8", std::string(find_admin_asset("/admin")->body)},
      {"GET", "/admin/app.js?v=2", 200, "application/javascript; charset=utf-8",
       std::string(find_admin_asset("/admin/app.js")->body)},
      {"GET", "/admin/api-client.js", 200, "application/javascript; charset=utf-8",
       std::string(find_admin_asset("/admin/api-client.js")->body)},
      {"GET", "/admin/styles.css", 200, "text/css; charset=utf-8", std::string(find_admin_asset("/admin/styles.css")->body)},
      {"GET", "/admin/api.schema.json", 200, "application/json; charset=utf-8",
       std::string(find_admin_asset("/admin/api.schema.json")->body)},
      {"GET", "/adminx", 404, kJson, kNotFound},
      {"GET", "/admin/other.js", 404, kJson, kNotFound},
      {"GET", "/", 404, kJson, kNotFound},
      {"DELETE", "/nothing", 404, kJson, kNotFound},
      {"GET", "/api/", 401, kJson, kUnauthorized},
      {"GET", "/api/agents/enroll", 401, kJson, kUnauthorized},
      {"POST", "/api/controller/identity", 401, kJson, kUnauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpResponse answer = send(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.content_type);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(RouterTest, IdentityDocument) {
  const HttpResponse answer = send("GET", "/api/controller/identity");
  const ControllerIdentity& id = *state_.identity;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"controller_public_key\":\"" + id.public_key + "\",\"controller_fingerprint\":\"" +
                             id.fingerprint + "\",\"controller_signing_public_key\":\"" + id.public_key +
                             "\",\"controller_signing_fingerprint\":\"" + id.fingerprint +
                             "\",\"tls_endpoint\":{\"external_url\":null,\"tls_enabled\":false}}\n");
}

TEST_F(RouterTest, AdminGateReadsOnlyHeaderLines) {
  const std::string good = bearer();
  const std::string wrong = "Bearer admin-wrong";
  struct Case {
    const char* name;
    std::vector<HttpHeader> headers;
    std::string body;
    std::uint16_t status;
  } cases[] = {
      {"no header", {}, "", 401},
      {"valid token", {{"Authorization", good}}, "", 200},
      {"name in capitals", {{"AUTHORIZATION", good}}, "", 200},
      {"value trimmed", {{"authorization", "  " + good + "  "}}, "", 200},
      {"lower-case scheme", {{"authorization", "bearer " + admin_token_}}, "", 401},
      {"space before the colon", {{"authorization ", good}}, "", 401},
      {"basic then bearer", {{"authorization", "Basic eDp5"}, {"authorization", good}}, "", 200},
      {"wrong bearer decides", {{"authorization", wrong}, {"authorization", good}}, "", 401},
      {"only in the body", {}, "authorization: " + good + "\r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = send("GET", "/api/audit", c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.content_type, kJson);
    if (c.status == 401) {
      EXPECT_EQ(answer.body, kUnauthorized);
    }
  }
}

TEST_F(RouterTest, UnknownRoutesBehindTheGate) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/api/"},          {"GET", "/api/jobs?limit=5"}, {"GET", "/api/agents/ws"}, {"PUT", "/api/agents"},
      {"OPTIONS", "/api/jobs"}, {"PATCH", "/api/agents/a1"},  {"DELETE", "/api/agents/a1"},
      {"POST", "/api/jobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpResponse answer = admin(c.method, c.target);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, kNotFound);
  }
}

}  // namespace
}  // namespace tarnex_controller
