#include "router.h"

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
  std::string route(std::string_view raw) {
    return with_store([&](tarnex_store::SqliteStore& store) {
      return route_request_with_identity(raw, store, *state_.identity, *state_.settings).value();
    });
  }
  std::string bearer() const { return "Bearer " + admin_token_; }
};

TEST_F(RouterTest, EmptyTextIsAMalformedRequest) {
  EXPECT_EQ(route(""), "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
                       "Connection: close\r\n\r\nbad request\n");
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
    std::string headers;  // header lines, each ended by CR LF
    std::string body;
    std::uint16_t status;
  } cases[] = {
      {"no header", "", "", 401},
      {"valid token", "Authorization: " + good + "\r\n", "", 200},
      {"name in capitals", "AUTHORIZATION: " + good + "\r\n", "", 200},
      {"value trimmed", "authorization:   " + good + "  \r\n", "", 200},
      {"lower-case scheme", "authorization: bearer " + admin_token_ + "\r\n", "", 401},
      {"space before the colon", "authorization : " + good + "\r\n", "", 401},
      {"basic then bearer", "authorization: Basic eDp5\r\nauthorization: " + good + "\r\n", "", 200},
      {"wrong bearer decides", "authorization: " + wrong + "\r\nauthorization: " + good + "\r\n", "", 401},
      {"only in the body", "", "authorization: " + good + "\r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = "GET /api/audit HTTP/1.1\r\n" + c.headers + "Content-Length: 0\r\n\r\n" + c.body;
    const std::string answer = route(raw);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer;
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
