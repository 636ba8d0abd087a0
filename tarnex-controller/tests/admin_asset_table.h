#pragma once

// The paths of the admin web app, the source file each one serves and its content type, for the
// tests of the asset lookup and of the router.

namespace tarnex_controller::testing {

struct AdminAssetRow {
  const char* path;
  const char* file;
  const char* content_type;
};

inline constexpr AdminAssetRow kAdminAssetRows[] = {
    {"/admin", "index.html", "text/html; charset=utf-8"},
    {"/admin/", "index.html", "text/html; charset=utf-8"},
    {"/admin/index.html", "index.html", "text/html; charset=utf-8"},
    {"/admin/app.js", "app.js", "application/javascript; charset=utf-8"},
    {"/admin/api-client.js", "api-client.js", "application/javascript; charset=utf-8"},
    {"/admin/styles.css", "styles.css", "text/css; charset=utf-8"},
    {"/admin/api.schema.json", "api.schema.json", "application/json; charset=utf-8"},
};

// The source folder of the admin web app; the build passes it in.
inline const char* const kAdminAssetDir = CORVATH_ADMIN_ASSET_DIR;

}  // namespace tarnex_controller::testing
