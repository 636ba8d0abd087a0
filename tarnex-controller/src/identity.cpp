#include "tarnex/controller/identity.h"

#include <string_view>

#include "tarnex/base/text.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/core/identity.h"
#include "tarnex/json/writer.h"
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

std::filesystem::path controller_db_path(const std::filesystem::path& data_dir) {
  return data_dir / "controller" / "tarnex.db";
}

std::filesystem::path controller_public_key_path(const std::filesystem::path& data_dir) {
  return data_dir / "controller" / "controller_public.key";
}

std::filesystem::path controller_private_key_path(const std::filesystem::path& data_dir) {
  return data_dir / "controller" / "controller_private.key";
}

ControllerTransportSettings transport_settings(const ControllerServerConfig& config) {
  return ControllerTransportSettings{config.external_url, config.tls_cert.has_value()};
}

tarnex::Result<ControllerIdentity, ControllerError> load_controller_identity(const std::filesystem::path& data_dir) {
  std::string public_key = TARNEX_TRY(read_trimmed(controller_public_key_path(data_dir)));
  std::string private_key = TARNEX_TRY(read_trimmed(controller_private_key_path(data_dir)));
  std::string fingerprint = TARNEX_TRY_MAP(tarnex_core::identity::fingerprint_public_key(public_key),
                                           [](const tarnex_core::identity::IdentityError& error) {
                                             return ControllerError::json(error.message());
                                           });
  return ControllerIdentity{std::move(public_key), std::move(fingerprint), std::move(private_key)};
}

ControllerIdentityResponse controller_identity_response(const ControllerIdentity& identity,
                                                        const ControllerTransportSettings& settings) {
  return ControllerIdentityResponse{identity.public_key, identity.fingerprint, identity.public_key,
                                    identity.fingerprint, {settings.external_url, settings.tls_enabled}};
}

std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string to_json(const ControllerIdentityResponse& response) {
  const ControllerTlsEndpointResponse& tls = response.tls_endpoint;
  std::string out;
  tarnex_json::Writer w(out);
  w.begin_object();
  w.key("controller_public_key");
  w.string(response.controller_public_key);
  w.comma();
  w.key("controller_fingerprint");
  w.string(response.controller_fingerprint);
  w.comma();
  w.key("controller_signing_public_key");
  w.string(response.controller_signing_public_key);
  w.comma();
  w.key("controller_signing_fingerprint");
  w.string(response.controller_signing_fingerprint);
  w.comma();
  w.key("tls_endpoint");
  w.begin_object();
  w.key("external_url");
  if (tls.external_url) {
    w.string(*tls.external_url);
  } else {
    w.null();
  }
  w.comma();
  w.key("tls_enabled");
  w.boolean(tls.tls_enabled);
  w.end_object();
  w.end_object();
  return out;
}

ControllerAppState make_app_state(tarnex_store::SqliteStore store, ControllerIdentity identity,
                                  ControllerTransportSettings settings) {
  return ControllerAppState{std::make_shared<SharedStore>(std::move(store)),
                            std::make_shared<const ControllerIdentity>(std::move(identity)),
                            std::make_shared<const ControllerTransportSettings>(std::move(settings))};
}

}  // namespace tarnex_controller
