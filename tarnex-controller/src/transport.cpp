#include "transport.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "tarnex/core/openssl_error.h"
#include "tarnex/core/pem.h"
#include "tarnex/sys/files.h"

namespace tarnex_controller {
namespace {

tarnex::Result<std::vector<std::string>, ControllerError> certificates_from(std::string_view content,
                                                                           const std::filesystem::path& path) {
  auto chain = tarnex_core::pem::certificates(content);
  if (!chain) {
    return tarnex::Err(ControllerError::tls("failed to parse TLS certificate file " + path.string() + ": " +
                                            chain.error()));
  }
  return std::move(*chain);
}

std::optional<TlsKeyKind> key_kind(std::string_view label) {
  if (label == "RSA PRIVATE KEY") return TlsKeyKind::Pkcs1;
  if (label == "PRIVATE KEY") return TlsKeyKind::Pkcs8;
  if (label == "EC PRIVATE KEY") return TlsKeyKind::Sec1;
  return std::nullopt;
}

tarnex::Result<TlsPrivateKeyDer, ControllerError> private_key_from(std::string_view content,
                                                                   const std::filesystem::path& path) {
  std::optional<TlsPrivateKeyDer> found;
  auto scanned = tarnex_core::pem::read_sections(content, [&](tarnex_core::pem::Section& section) {
    const auto kind = key_kind(section.label);
    if (!kind || section.has_headers) return tarnex_core::pem::Scan::Continue;
    found = TlsPrivateKeyDer{*kind, std::move(section.der)};
    return tarnex_core::pem::Scan::Stop;
  });
  if (!scanned) {
    return tarnex::Err(ControllerError::tls("failed to parse TLS private key file " + path.string() + ": " +
                                            scanned.error()));
  }
  if (!found) return tarnex::Err(ControllerError::tls("TLS private key file has no private key: " + path.string()));
  return std::move(*found);
}

struct TlsMaterial {
  std::vector<std::string> chain;
  TlsPrivateKeyDer key;
};

// The checks of validate_tls_material, keeping what they loaded.
tarnex::Result<TlsMaterial, ControllerError> load_tls_material(const std::filesystem::path& cert_path,
                                                               const std::filesystem::path& key_path) {
  auto key_file = TARNEX_TRY_MAP(tarnex_sys::open_read(key_path),
                                [](const tarnex_sys::SysError& error) { return ControllerError::io(error.code()); });
  if (auto owner_only = tarnex_sys::check_owner_only(key_file, key_path); !owner_only) {
    if (owner_only.error().kind() == tarnex_sys::SysError::Kind::Os) {
      return tarnex::Err(ControllerError::io(owner_only.error().code()));
    }
    return tarnex::Err(ControllerError::tls(
        "TLS private key file must not be readable, writable, or executable by group/other: " + key_path.string()));
  }
  std::string key_content = TARNEX_TRY_MAP(tarnex_sys::read_all(key_file, key_path), [&](const tarnex_sys::SysError& error) {
    return ControllerError::tls("failed to open TLS private key file " + key_path.string() + ": " + error.os_text());
  });
  std::vector<std::string> chain = TARNEX_TRY(load_tls_certificates(cert_path));
  if (chain.empty()) {
    return tarnex::Err(ControllerError::tls("TLS certificate file has no certificates: " + cert_path.string()));
  }
  TlsPrivateKeyDer key = TARNEX_TRY(private_key_from(key_content, key_path));
  return TlsMaterial{std::move(chain), std::move(key)};
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

ControllerError invalid_pair(std::string text) { return ControllerError::tls("invalid TLS certificate/key: " + text); }

tarnex::Result<std::unique_ptr<X509, X509Deleter>, ControllerError> decode_certificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return tarnex::Err(invalid_pair(tarnex_core::take_openssl_error()));
  return cert;
}

tarnex::Result<void, ControllerError> install_material(SSL_CTX* ctx, const TlsMaterial& material) {
  for (std::size_t i = 0; i < material.chain.size(); ++i) {
    auto cert = TARNEX_TRY(decode_certificate(material.chain[i]));
    const long ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
    if (ok != 1) return tarnex::Err(invalid_pair(tarnex_core::take_openssl_error()));
  }
  // The DER decoders never ask for a pass phrase: an encrypted key never gets this far.
  const auto* p = reinterpret_cast<const unsigned char*>(material.key.der.data());
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(material.key.der.size())));
  if (!key) return tarnex::Err(invalid_pair(tarnex_core::take_openssl_error()));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return tarnex::Err(invalid_pair(tarnex_core::take_openssl_error()));
  }
  return {};
}

}  // namespace

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

SSL_CTX* TlsServerConfig::share() const {
  SSL_CTX_up_ref(ctx_);
  return ctx_;
}

tarnex::Result<std::vector<std::string>, ControllerError> load_tls_certificates(const std::filesystem::path& cert_path) {
  std::string content = TARNEX_TRY_MAP(tarnex_sys::read_file(cert_path), [&](const tarnex_sys::SysError& error) {
    return ControllerError::tls("failed to open TLS certificate file " + cert_path.string() + ": " + error.os_text());
  });
  return certificates_from(content, cert_path);
}

tarnex::Result<TlsPrivateKeyDer, ControllerError> load_tls_private_key(const std::filesystem::path& key_path) {
  std::string content = TARNEX_TRY_MAP(tarnex_sys::read_file(key_path), [&](const tarnex_sys::SysError& error) {
    return ControllerError::tls("failed to open TLS private key file " + key_path.string() + ": " + error.os_text());
  });
  return private_key_from(content, key_path);
}

tarnex::Result<void, ControllerError> validate_tls_material(const std::filesystem::path& cert_path,
                                                            const std::filesystem::path& key_path) {
  TARNEX_TRY(load_tls_material(cert_path, key_path));
  return {};
}

tarnex::Result<std::shared_ptr<const TlsServerConfig>, ControllerError> build_tls_acceptor(
    const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  // OpenSSL 3 uses its default provider without being told; there is nothing to install.
  const TlsMaterial material = TARNEX_TRY(load_tls_material(cert_path, key_path));
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return tarnex::Err(invalid_pair(tarnex_core::take_openssl_error()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // An idle connection gives its record buffers back until its next record comes.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  TARNEX_TRY(install_material(ctx.get(), material));
  return std::shared_ptr<const TlsServerConfig>(std::make_shared<TlsServerConfig>(ctx.release()));
}

tarnex::Result<std::string_view, ControllerError> external_url_host(std::string_view rest) {
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return tarnex::Err(ControllerError::json("controller external URL host cannot be empty"));
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']', 1);
    if (close == std::string_view::npos) {
      return tarnex::Err(ControllerError::json("invalid bracketed IPv6 external URL host"));
    }
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

tarnex::Result<void, ControllerError> validate_transport(const ControllerServerConfig& config) {
  if (config.tls_cert.has_value() != config.tls_key.has_value()) {
    return tarnex::Err(ControllerError::tls("--tls-cert and --tls-key must be provided together"));
  }
  if (config.tls_cert) TARNEX_TRY(validate_tls_material(*config.tls_cert, *config.tls_key));
  if (!config.external_url) return {};
  const std::string_view url = *config.external_url;
  std::string_view rest;
  if (config.tls_cert) {
    if (url.size() < 8 || !url.starts_with("https://")) {
      return tarnex::Err(ControllerError::tls("TLS controller external URL must start with https://"));
    }
    rest = url.substr(8);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return tarnex::Err(ControllerError::json("controller external URL must start with http:// or https://"));
  }
  // User information in the authority would be published in the identity document, the audit
  // log and the start-up lines.
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
    return tarnex::Err(ControllerError::json("controller external URL must not contain credentials"));
  }
  const std::string_view host = TARNEX_TRY(external_url_host(rest));
  if (host.empty()) return tarnex::Err(ControllerError::json("controller external URL host cannot be empty"));
  return {};
}

std::optional<std::string> insecure_http_transport_target(const ControllerServerConfig& config) {
  if (config.external_url) {
    if (config.external_url->starts_with("http://")) return *config.external_url;
    return std::nullopt;
  }
  if (config.tls_cert) return std::nullopt;
  return "http://" + config.host + ":" + std::to_string(config.port);
}

}  // namespace tarnex_controller
