#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnex_controller {

// How a controller is started: built by `controller start` and by the demo, owned by the
// start-up from then on.
struct ControllerServerConfig {
  std::string host;
  std::uint16_t port = 0;
  std::filesystem::path data_dir;
  // The database file, already without its "sqlite://" prefix; absent means
  // <data_dir>/controller/tarnex.db.
  std::optional<std::string> db;
  std::optional<std::string> external_url;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
};

// What every request and agent session may know about how the controller is reached.
struct ControllerTransportSettings {
  std::optional<std::string> external_url;
  // True when a certificate is configured; the start-up check admits one only together with
  // its key, so this is true exactly when the listener speaks TLS.
  bool tls_enabled = false;
};

ControllerTransportSettings transport_settings(const ControllerServerConfig& config);

// <data_dir>/controller/tarnex.db
std::filesystem::path controller_db_path(const std::filesystem::path& data_dir);

}  // namespace tarnex_controller
