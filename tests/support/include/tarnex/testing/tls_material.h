#pragma once

// Self-signed certificates and keys made by the test itself, written as PEM text.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>

namespace tarnex_testing {

// What `write` puts into a memory BIO, as text; empty when it fails.
template <class F>
std::string pem_text(F&& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (write(bio) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

enum class KeyAlgorithm { Ec, Rsa };

class TestKey {
 public:
  explicit TestKey(KeyAlgorithm algorithm = KeyAlgorithm::Ec)
      : key_(algorithm == KeyAlgorithm::Ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048)) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  EVP_PKEY* get() const { return key_; }

  // "PRIVATE KEY" (PKCS#8).
  std::string pkcs8_pem() const {
    return write([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  // "EC PRIVATE KEY" or "RSA PRIVATE KEY".
  std::string traditional_pem() const {
    return write([&](BIO* bio) {
      return PEM_write_bio_PrivateKey_traditional(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  // "ENCRYPTED PRIVATE KEY" under the pass phrase "secret".
  std::string encrypted_pem() const {
    static char pass[] = "secret";
    return write([&](BIO* bio) {
      return PEM_write_bio_PKCS8PrivateKey(bio, key_, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
    });
  }

  // A self-signed certificate for CN=localhost and IP 127.0.0.1.
  std::string self_signed_pem() const {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key_);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), key_, EVP_sha256());
    return write([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  }

 private:
  template <class F>
  static std::string write(F&& f) {
    return pem_text(std::forward<F>(f));
  }

  EVP_PKEY* key_;
};

}  // namespace tarnex_testing
