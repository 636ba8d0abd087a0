#include "transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tarnex/testing/files.h"
#include "tarnex/testing/tls_material.h"

namespace tarnex_controller {
namespace {

using tarnex_testing::KeyAlgorithm;
using tarnex_testing::TempDir;
using tarnex_testing::TestKey;
using tarnex_testing::write_file;

std::string message_of(const tarnex::Result<void, ControllerError>& result) {
  return result ? "ok" : result.error().message();
}

// A directory with a matching certificate and key, a foreign key, and the odd files the rows
// below point at.
class TlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(cert(), key_.self_signed_pem());
    write_private(key(), key_.pkcs8_pem());
  }
  std::filesystem::path cert() const { return dir_.path() / "cert.pem"; }
  std::filesystem::path key() const { return dir_.path() / "key.pem"; }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
  void write_private(const std::filesystem::path& path, const std::string& content, mode_t mode = 0600) const {
    write_file(path, content);
    ::chmod(path.c_str(), mode);
  }
  ControllerServerConfig config(std::optional<std::string> url, bool tls) const {
    ControllerServerConfig c;
    c.host = "127.0.0.1";
    c.port = 7700;
    c.external_url = std::move(url);
    if (tls) {
      c.tls_cert = cert();
      c.tls_key = key();
    }
    return c;
  }

  TempDir dir_;
  TestKey key_;
};

TEST_F(TlsFiles, KeyPermissionsAreCheckedBeforeTheContent) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  const Case cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0610, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::chmod(key().c_str(), c.mode);
    const std::string expected =
        c.accepted ? "ok"
                   : "tls error: TLS private key file must not be readable, writable, or executable by group/other: " +
                         key().string();
    EXPECT_EQ(message_of(validate_tls_material(cert(), key())), expected);
  }
  // The permission rule wins even when the file holds no key at all.
  write_private(file("open.pem"), "nothing", 0644);
  EXPECT_EQ(message_of(validate_tls_material(cert(), file("open.pem"))),
            "tls error: TLS private key file must not be readable, writable, or executable by group/other: " +
                file("open.pem").string());
}

TEST_F(TlsFiles, MaterialFaultsHaveTheirOwnTexts) {
  TestKey other;
  write_private(file("only-key.pem"), key_.pkcs8_pem());
  write_private(file("only-cert.pem"), key_.self_signed_pem());
  write_private(file("encrypted.pem"), key_.encrypted_pem());
  write_private(file("both.pem"), key_.self_signed_pem() + key_.traditional_pem());
  write_private(file("truncated.pem"), "-----BEGIN CERTIFICATE-----\nMIIB\n");
  write_private(file("bad64.pem"), "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  const std::string missing = file("missing.pem").string();
  struct Case {
    std::string cert;
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {file("only-key.pem"), key(), "tls error: TLS certificate file has no certificates: " + file("only-key.pem").string()},
      {cert(), file("only-cert.pem"), "tls error: TLS private key file has no private key: " + file("only-cert.pem").string()},
      {cert(), file("encrypted.pem"), "tls error: TLS private key file has no private key: " + file("encrypted.pem").string()},
      {file("both.pem"), file("both.pem"), "ok"},
      {file("truncated.pem"), key(),
       "tls error: failed to parse TLS certificate file " + file("truncated.pem").string() +
           ": section CERTIFICATE has no end line"},
      {file("bad64.pem"), key(),
       "tls error: failed to parse TLS certificate file " + file("bad64.pem").string() +
           ": section CERTIFICATE: bad base64 data"},
      {missing, key(), "tls error: failed to open TLS certificate file " + missing + ": No such file or directory"},
      // A missing key file reports only the operating system's text.
      {cert(), missing, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    EXPECT_EQ(message_of(validate_tls_material(c.cert, c.key)), c.expected);
  }
}

TEST_F(TlsFiles, AcceptorTakesEveryKeyFormAndRefusesAForeignKey) {
  TestKey rsa(KeyAlgorithm::Rsa);
  TestKey foreign;
  write_file(file("rsa-cert.pem"), rsa.self_signed_pem());
  write_private(file("rsa-pkcs1.pem"), rsa.traditional_pem());
  write_private(file("ec-sec1.pem"), key_.traditional_pem());
  write_private(file("foreign.pem"), foreign.pkcs8_pem());
  EXPECT_TRUE(build_tls_acceptor(cert(), key()).has_value());
  EXPECT_TRUE(build_tls_acceptor(cert(), file("ec-sec1.pem")).has_value());
  EXPECT_TRUE(build_tls_acceptor(file("rsa-cert.pem"), file("rsa-pkcs1.pem")).has_value());

  // The mismatch passes the start-up check and is only found when the pair is handed over.
  EXPECT_TRUE(validate_tls_material(cert(), file("foreign.pem")).has_value());
  auto refused = build_tls_acceptor(cert(), file("foreign.pem"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("tls error: invalid TLS certificate/key: ")) << refused.error().message();
}

TEST_F(TlsFiles, TransportSettings) {
  struct Case {
    std::optional<std::string> url;
    bool tls;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, false, "ok"},
      {std::nullopt, true, "ok"},
      {"http://", false, "json error: controller external URL host cannot be empty"},
      {"http://:7700/api", false, "json error: controller external URL host cannot be empty"},
      {"HTTP://host", false, "json error: controller external URL must start with http:// or https://"},
      {"ftp://host", false, "json error: controller external URL must start with http:// or https://"},
      {"https://controller.example:7700/x", false, "ok"},
      {"http://10.0.0.1:7700", false, "ok"},
      {"http://user:pw@host:7700", false, "json error: controller external URL must not contain credentials"},
      {"https://host/path@x", false, "ok"},
      {"http://host", true, "tls error: TLS controller external URL must start with https://"},
      {"https://[::1]:7700", true, "ok"},
      {"https://[::1", true, "json error: invalid bracketed IPv6 external URL host"},
      {"https://[]", true, "json error: controller external URL host cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("<none>") + (c.tls ? " tls" : ""));
    EXPECT_EQ(message_of(validate_transport(config(c.url, c.tls))), c.expected);
  }
}

TEST_F(TlsFiles, HalfATlsPairIsRefusedBeforeAnyFileIsRead) {
  ControllerServerConfig only_cert;
  only_cert.tls_cert = file("absent-cert.pem");
  ControllerServerConfig only_key;
  only_key.tls_key = file("absent-key.pem");
  for (const auto& c : {only_cert, only_key}) {
    EXPECT_EQ(message_of(validate_transport(c)), "tls error: --tls-cert and --tls-key must be provided together");
  }
}

TEST(ExternalUrlHost, TakesTheHostOutOfTheAuthority) {
  EXPECT_EQ(external_url_host("[::1]:7700/api").value(), "::1");
  EXPECT_EQ(external_url_host("host:7700/api").value(), "host");
  EXPECT_EQ(external_url_host("host").value(), "host");
  EXPECT_EQ(external_url_host("[fe80::1]junk").value(), "fe80::1");
}

TEST(InsecureTransportTarget, NamesThePlainHttpAddress) {
  ControllerServerConfig config;
  config.host = "127.0.0.1";
  config.port = 7700;
  EXPECT_EQ(insecure_http_transport_target(config), "http://127.0.0.1:7700");
  config.external_url = "http://ctl.example";
  EXPECT_EQ(insecure_http_transport_target(config), "http://ctl.example");
  config.external_url = "https://ctl.example";
  EXPECT_EQ(insecure_http_transport_target(config), std::nullopt);
  config.external_url.reset();
  config.tls_cert = "cert.pem";
  config.tls_key = "key.pem";
  EXPECT_EQ(insecure_http_transport_target(config), std::nullopt);
}

}  // namespace
}  // namespace tarnex_controller
