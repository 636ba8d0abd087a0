// The admin web app as the router serves it, and the API the page relies on: every endpoint of
// api.schema.json must reach a handler of the router.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "admin_asset_table.h"
#include "admin_assets.h"
#include "controller_fixture.h"
#include "tarnex/core/identity.h"
#include "tarnex/json/reader.h"
#include "tarnex/json/value.h"
#include "tarnex/testing/files.h"

namespace tarnex_controller {
namespace {

using testing::ControllerTest;

const std::string kNotFoundBody = "{\"error\":\"not_found\"}\n";

std::string text_member(const tarnex_json::Value& value, std::string_view key) {
  const tarnex_json::Value* member = value.find(key);
  return member != nullptr && member->as_string() != nullptr ? *member->as_string() : std::string();
}

class AdminRoutesTest : public ControllerTest {
 protected:
  // An enrolled agent and an enrollment token, so that the routes with a path value reach a
  // handler that finds something and answers with success rather than "not found".
  void enroll_agent() {
    const HttpResponse token = admin("POST", "/api/enrollment-tokens", "{\"max_uses\":2}");
    ASSERT_EQ(token.status, 201) << token.body;
    const auto parsed = tarnex_json::parse(token.body);
    ASSERT_TRUE(parsed.has_value());
    token_id_ = text_member(*parsed, "id");

    std::array<std::uint8_t, tarnex_core::identity::kKeyBytes> seed{};
    seed.fill(9);
    const auto pair = tarnex_core::identity::key_pair_from_seed(seed).value();
    const std::string body = "{\"token\":\"" + text_member(*parsed, "token") +
                             "\",\"agent_id\":\"agent-a1\",\"name\":\"a1\",\"public_key\":\"" + pair.public_key_hex +
                             "\",\"fingerprint\":\"" + pair.fingerprint + "\",\"labels\":[]}";
    const HttpResponse enrolled = send("POST", "/api/agents/enroll", body);
    ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  }

  std::string token_id_;
};

TEST_F(AdminRoutesTest, AssetsAreServedWithoutTokenByteForByte) {
  for (const auto& row : testing::kAdminAssetRows) {
    // The router cuts the query off before the lookup.
    for (const std::string& target : {std::string(row.path), std::string(row.path) + "?token=x"}) {
      SCOPED_TRACE(target);
      const HttpResponse answer = send("GET", target);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.content_type, row.content_type);
      const std::string source = tarnex_testing::read_file(std::string(testing::kAdminAssetDir) + "/" + row.file);
      EXPECT_EQ(answer.body.size(), source.size());
      EXPECT_TRUE(answer.body == source);  // not EXPECT_EQ: a mismatch would print whole files
    }
  }
}

TEST_F(AdminRoutesTest, EverySchemaEndpointReachesAHandler) {
  ASSERT_NO_FATAL_FAILURE(enroll_agent());
  const auto schema = tarnex_json::parse(find_admin_asset("/admin/api.schema.json")->body);
  ASSERT_TRUE(schema.has_value());
  const auto* endpoints = schema->find("endpoints")->as_array();
  ASSERT_NE(endpoints, nullptr);
  ASSERT_EQ(endpoints->size(), 14u);

  for (const tarnex_json::Value& endpoint : *endpoints) {
    const std::string name = text_member(endpoint, "name");
    const std::string method = text_member(endpoint, "method");
    std::string path = text_member(endpoint, "path");
    SCOPED_TRACE(name + " " + method + " " + path);
    for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"{agent_id}", "agent-a1"},
                                             {"{job_id}", "job-1"},
                                             {"{token_id}", token_id_}}) {
      if (const auto at = path.find(placeholder); at != std::string::npos) path.replace(at, placeholder.size(), value);
    }
    ASSERT_EQ(path.find('{'), std::string::npos);

    // Creation bodies are left empty: a handler refuses them with its own 400, which the
    // router's "not found" can never be taken for.
    const HttpResponse answer = admin(method, path, method == "POST" ? "{}" : "");
    EXPECT_NE(answer.body, kNotFoundBody);
    EXPECT_TRUE(answer.status < 300 || answer.status == 400) << answer.status << " " << answer.body;

    // Without the token every one of them is refused.
    EXPECT_EQ(send(method, path, "{}").status, 401);
  }
}

}  // namespace
}  // namespace tarnex_controller
