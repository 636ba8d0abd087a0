#include "admin_assets.h"

#include <array>

#include "admin_asset_data.h"

namespace tarnex_controller {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJavaScript = "application/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";

struct AssetRoute {
  std::string_view path;
  std::string_view file_name;
  std::string_view content_type;
};

constexpr std::array<AssetRoute, 7> kRoutes{{
    {"/admin", "index.html", kHtml},
    {"/admin/", "index.html", kHtml},
    {"/admin/index.html", "index.html", kHtml},
    {"/admin/app.js", "app.js", kJavaScript},
    {"/admin/api-client.js", "api-client.js", kJavaScript},
    {"/admin/styles.css", "styles.css", kCss},
    {"/admin/api.schema.json", "api.schema.json", kJson},
}};

}  // namespace

std::optional<AdminAsset> find_admin_asset(std::string_view path) {
  for (const AssetRoute& route : kRoutes) {
    if (route.path != path) continue;
    for (const EmbeddedAdminFile& file : embedded_admin_files()) {
      if (file.name == route.file_name) return AdminAsset{route.content_type, file.bytes};
    }
  }
  return std::nullopt;
}

}  // namespace tarnex_controller
