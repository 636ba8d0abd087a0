#include "net/net_common.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <memory>

#include "tarnex/core/openssl_error.h"
#include "tarnex/sys/tcp_options.h"

namespace tarnex_cli::agent_net {

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

}  // namespace

tarnex::Result<ssl::context, std::string> make_client_context(const TrustSpec& trust) {
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code error;
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, error);
  if (trust.roots == RootSet::PublicRoots) {
    context.set_default_verify_paths(error);
    if (error) return tarnex::Err(network_error_text(error));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  for (const auto& der : trust.extra_certificates) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cert) return tarnex::Err(tarnex_core::take_openssl_error());
    if (X509_STORE_add_cert(store, cert.get()) != 1) return tarnex::Err(tarnex_core::take_openssl_error());
  }
  context.set_verify_mode(ssl::verify_peer, error);
  if (error) return tarnex::Err(network_error_text(error));
  return context;
}

tarnex::Result<void, std::string> prepare_client_stream(SSL* ssl, const std::string& host) {
  boost::system::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  if (not_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return tarnex::Err(tarnex_core::take_openssl_error());
  // The host check runs inside the certificate verification, so a mismatch fails the handshake.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = not_ip ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                         : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  if (set != 1) return tarnex::Err(tarnex_core::take_openssl_error());
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::string network_error_text(const boost::system::error_code& error, SSL* ssl) {
  std::string text = error.message();
  if (ssl != nullptr && error.category() == asio::error::get_ssl_category()) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
  }
  ERR_clear_error();
  return text;
}

boost::system::error_code set_agent_socket_options(tcp::socket& socket) {
  auto set = tarnex_sys::set_peer_connection_options(socket.native_handle());
  if (!set) return {set.error().errnum(), boost::system::system_category()};
  return {};
}

}  // namespace tarnex_cli::agent_net
