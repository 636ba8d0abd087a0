#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tarnex/api/records.h"
#include "tarnex/base/result.h"
#include "tarnex/controller/config.h"
#include "tarnex/controller/controller_error.h"

namespace tarnex_controller {

// The controller's one Ed25519 key pair as hex texts; read-only once loaded. The private key
// is the 32-byte seed and must never reach a log line or an error.
struct ControllerIdentity {
  std::string public_key;
  std::string fingerprint;
  std::string private_key;
};

std::filesystem::path controller_public_key_path(const std::filesystem::path& data_dir);
std::filesystem::path controller_private_key_path(const std::filesystem::path& data_dir);

// Reads both key files under <data_dir>/controller/, trims surrounding whitespace,
// fingerprints the public key and checks that the private key is its other half; both
// refusals of the private key name its file.
tarnex::Result<ControllerIdentity, ControllerError> load_controller_identity(const std::filesystem::path& data_dir);

// The identity document of GET /api/controller/identity. The signing members repeat the
// identity members: one key both identifies the controller and signs its tasks.
tarnex_api::ControllerIdentityResponse controller_identity_response(const ControllerIdentity& identity,
                                                                    const ControllerTransportSettings& settings);

}  // namespace tarnex_controller
