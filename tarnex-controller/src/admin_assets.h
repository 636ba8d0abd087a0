#pragma once

#include <optional>
#include <string_view>

namespace tarnex_controller {

// One file of the admin web app, compiled into the program.
struct AdminAsset {
  std::string_view content_type;
  std::string_view body;
};

// The asset served at `path` ("/admin", "/admin/", "/admin/index.html", "/admin/app.js", ...),
// the query already cut off; none for any other path.
std::optional<AdminAsset> find_admin_asset(std::string_view path);

}  // namespace tarnex_controller
