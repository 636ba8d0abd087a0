#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/controller/config.h"
#include "tarnex/controller/controller_error.h"

// The controller's transport checks and its TLS server configuration. Nothing here keeps
// state: every call reads the PEM files anew.
namespace tarnex_controller {

// Checks the TLS pair, the TLS material and the external URL, in that order; reads files only.
tarnex::Result<void, ControllerError> validate_transport(const ControllerServerConfig& config);

// The key file must be closed to group and other, the certificate file must hold at least one
// certificate and the key file a private key. The key file is opened once: its permissions are
// checked on the open descriptor and its content read from it.
tarnex::Result<void, ControllerError> validate_tls_material(const std::filesystem::path& cert_path,
                                                            const std::filesystem::path& key_path);

// Every "CERTIFICATE" section in file order, as DER; other sections are skipped.
tarnex::Result<std::vector<std::string>, ControllerError> load_tls_certificates(
    const std::filesystem::path& cert_path);

enum class TlsKeyKind : std::uint8_t { Pkcs1, Sec1, Pkcs8 };

struct TlsPrivateKeyDer {
  TlsKeyKind kind = TlsKeyKind::Pkcs8;
  std::string der;
};

// The first "RSA PRIVATE KEY", "PRIVATE KEY" or "EC PRIVATE KEY" section; an encrypted key is
// skipped like any other label, and no pass phrase is ever asked for.
tarnex::Result<TlsPrivateKeyDer, ControllerError> load_tls_private_key(const std::filesystem::path& key_path);

// One immutable TLS server configuration shared by every connection: TLS 1.2 and 1.3, no
// client certificates, no application protocols, no renegotiation, one chain with its key.
// It owns one reference to the OpenSSL server context; the network code takes its own.
class TlsServerConfig {
 public:
  explicit TlsServerConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  // A new reference for an owner of its own (the Asio context takes one over).
  SSL_CTX* share() const;

 private:
  SSL_CTX* ctx_;
};

tarnex::Result<std::shared_ptr<const TlsServerConfig>, ControllerError> build_tls_acceptor(
    const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// The host of an external URL whose scheme was removed; a view into `rest`, possibly empty.
tarnex::Result<std::string_view, ControllerError> external_url_host(std::string_view rest);

// The plain-HTTP address at which the controller is reachable, if any.
std::optional<std::string> insecure_http_transport_target(const ControllerServerConfig& config);

}  // namespace tarnex_controller
