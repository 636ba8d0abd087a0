#include "tarnex/controller/identity.h"

#include <string_view>

#include "tarnex/base/text.h"
#include "tarnex/core/identity.h"
#include "tarnex/sys/files.h"

namespace tarnex_controller {
namespace {

tarnex::Result<std::string, ControllerError> read_text_file(const std::filesystem::path& path) {
  std::string content = TARNEX_TRY_MAP(tarnex_sys::read_file(path), [](const tarnex_sys::SysError& error) {
    return ControllerError::io(error.code());
  });
  if (!tarnex_base::text::is_valid_utf8(content)) {
    return tarnex::Err(ControllerError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return content;
}

tarnex::Result<std::string, ControllerError> read_trimmed(const std::filesystem::path& path) {
  std::string content = TARNEX_TRY(read_text_file(path));
  return std::string(tarnex_base::text::trim_unicode(content));
}

}  // namespace

std::filesystem::path controller_public_key_path(const std::filesystem::path& data_dir) {
  return data_dir / "controller" / "controller_public.key";
}

std::filesystem::path controller_private_key_path(const std::filesystem::path& data_dir) {
  return data_dir / "controller" / "controller_private.key";
}

tarnex::Result<ControllerIdentity, ControllerError> load_controller_identity(const std::filesystem::path& data_dir) {
  const std::filesystem::path public_path = controller_public_key_path(data_dir);
  const std::filesystem::path private_path = controller_private_key_path(data_dir);
  std::string public_key = TARNEX_TRY(read_trimmed(public_path));
  std::string private_key = TARNEX_TRY(read_trimmed(private_path));
  std::string fingerprint = TARNEX_TRY_MAP(tarnex_core::identity::fingerprint_public_key(public_key),
                                           [](const tarnex_core::identity::IdentityError& error) {
                                             return ControllerError::json(error.message());
                                           });
  // A private key that is not the public key's other half would sign every task with a key
  // that agents pin nowhere: every agent would refuse every task. Refuse to start instead.
  const bool matches = TARNEX_TRY_MAP(
      tarnex_core::identity::private_key_matches(private_key, public_key),
      [&](const tarnex_core::identity::IdentityError& error) {
        return ControllerError::json("invalid controller private key in " + private_path.string() + ": " +
                                     error.message());
      });
  if (!matches) {
    return tarnex::Err(ControllerError::io("controller private key in " + private_path.string() +
                                           " does not match the public key in " + public_path.string()));
  }
  return ControllerIdentity{std::move(public_key), std::move(fingerprint), std::move(private_key)};
}

tarnex_api::ControllerIdentityResponse controller_identity_response(const ControllerIdentity& identity,
                                                                    const ControllerTransportSettings& settings) {
  return tarnex_api::ControllerIdentityResponse{
      identity.public_key, identity.fingerprint, identity.public_key, identity.fingerprint,
      tarnex_api::ControllerTlsEndpointResponse{settings.external_url, settings.tls_enabled}};
}

}  // namespace tarnex_controller
