#include "admin_assets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "admin_asset_table.h"
#include "tarnex/json/reader.h"
#include "tarnex/json/value.h"
#include "tarnex/testing/files.h"

namespace tarnex_controller {
namespace {

using testing::kAdminAssetDir;
using testing::kAdminAssetRows;

TEST(AdminAssets, EveryPathServesItsSourceFileByteForByte) {
  for (const auto& row : kAdminAssetRows) {
    SCOPED_TRACE(row.path);
    const auto asset = find_admin_asset(row.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->content_type, row.content_type);
    const std::string source = tarnex_testing::read_file(std::string(kAdminAssetDir) + "/" + row.file);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(asset->body.size(), source.size());
    EXPECT_TRUE(asset->body == source);  // not EXPECT_EQ: a mismatch would print whole files
  }
}

TEST(AdminAssets, OtherPathsAreNotAssets) {
  for (std::string_view path : {"", "/", "/adminx", "/admin/other.js", "/admin/index.htm", "/admin/app.js?v=2",
                                "/admin//app.js", "/admin/APP.JS", "/admin/api.schema.json/"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(find_admin_asset(path).has_value());
  }
}

TEST(AdminAssets, SchemaListsTheFourteenEndpointsOnce) {
  const auto asset = find_admin_asset("/admin/api.schema.json");
  ASSERT_TRUE(asset.has_value());
  auto parsed = tarnex_json::parse(asset->body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  const tarnex_json::Value& schema = *parsed;
  ASSERT_NE(schema.find("schema_version"), nullptr);
  ASSERT_NE(schema.find("schema_version")->as_string(), nullptr);
  EXPECT_EQ(*schema.find("schema_version")->as_string(), "mvp-1");
  ASSERT_NE(schema.find("endpoints"), nullptr);
  const auto* endpoints = schema.find("endpoints")->as_array();
  ASSERT_NE(endpoints, nullptr);
  ASSERT_EQ(endpoints->size(), 14u);
  std::set<std::string> names;
  for (const tarnex_json::Value& endpoint : *endpoints) {
    for (std::string_view key : {"name", "method", "path"}) {
      ASSERT_NE(endpoint.find(key), nullptr) << key;
      ASSERT_NE(endpoint.find(key)->as_string(), nullptr) << key;
    }
    EXPECT_TRUE(names.insert(*endpoint.find("name")->as_string()).second) << *endpoint.find("name")->as_string();
  }
}

}  // namespace
}  // namespace tarnex_controller
