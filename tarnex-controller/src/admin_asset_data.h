#pragma once

#include <span>
#include <string_view>

namespace tarnex_controller {

// One file of assets/admin as it was when the program was built: its file name and bytes.
struct EmbeddedAdminFile {
  std::string_view name;
  std::string_view bytes;
};

// Defined by the source that the build writes from assets/admin (cmake/embed_admin_assets.cmake).
std::span<const EmbeddedAdminFile> embedded_admin_files();

}  // namespace tarnex_controller
