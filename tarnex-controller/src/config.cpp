#include "tarnex/controller/config.h"

namespace tarnex_controller {

ControllerTransportSettings transport_settings(const ControllerServerConfig& config) {
  return ControllerTransportSettings{config.external_url, config.tls_cert.has_value()};
}

std::filesystem::path controller_db_path(const std::filesystem::path& data_dir) {
  return data_dir / "controller" / "tarnex.db";
}

}  // namespace tarnex_controller
