#pragma once

#include <openssl/ssl.h>

#include "tarnex/controller/transport.h"

namespace tarnex_controller {

// Owns one reference to the OpenSSL server context that build_tls_acceptor made.
class TlsServerConfig {
 public:
  explicit TlsServerConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsServerConfig() { SSL_CTX_free(ctx_); }
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  // A new reference for an owner of its own (the Asio context takes one over).
  SSL_CTX* share() const {
    SSL_CTX_up_ref(ctx_);
    return ctx_;
  }

 private:
  SSL_CTX* ctx_;
};

}  // namespace tarnex_controller
