#include "tarnex/controller/admin_assets.h"

#include <array>
#include <utility>

namespace tarnex_controller {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJavaScript = "application/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";

// Stand-ins until the web app's files are embedded: one short text per file, so that the routes
// and their content types can be served and checked.
constexpr std::string_view kPage = "<!doctype html><title>corvath</title>\n";

constexpr std::array<std::pair<std::string_view, AdminAsset>, 7> kAssets{{
    {"/admin", {kHtml, kPage}},
    {"/admin/", {kHtml, kPage}},
    {"/admin/index.html", {kHtml, kPage}},
    {"/admin/app.js", {kJavaScript, "// app\n"}},
    {"/admin/api-client.js", {kJavaScript, "// api client\n"}},
    {"/admin/styles.css", {kCss, "/* styles */\n"}},
    {"/admin/api.schema.json", {kJson, "{}\n"}},
}};

}  // namespace

std::optional<AdminAsset> find_admin_asset(std::string_view path) {
  for (const auto& [asset_path, asset] : kAssets) {
    if (asset_path == path) return asset;
  }
  return std::nullopt;
}

}  // namespace tarnex_controller
