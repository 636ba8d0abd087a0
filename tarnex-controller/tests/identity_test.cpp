#include "tarnex/controller/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tarnex/controller/http_text.h"
#include "tarnex/core/identity.h"
#include "tarnex/testing/files.h"

namespace tarnex_controller {
namespace {

class TempDataDir : public ::testing::Test {
 protected:
  void write(const char* name, const std::string& content) {
    tarnex_testing::write_file(dir_.path() / "controller" / name, content);
  }

  tarnex_testing::TempDir dir_;
};

const tarnex_core::identity::AgentKeyPair kPair = tarnex_core::identity::generate_agent_key_pair().value();
const std::string kPublic = kPair.public_key_hex;
const std::string kPrivate = kPair.private_key_hex;

TEST_F(TempDataDir, LoadsTrimmedKeysAndFingerprint) {
  write("controller_public.key", "  " + kPublic + "\n");
  write("controller_private.key", kPrivate + "\r\n");
  auto identity = load_controller_identity(dir_.path());
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  EXPECT_EQ(identity->public_key, kPublic);
  EXPECT_EQ(identity->private_key, kPrivate);
  EXPECT_EQ(identity->fingerprint, tarnex_core::identity::fingerprint_public_key(kPublic).value());
}

// A key file that does not hold the public key's other half would sign every task with a key
// no agent trusts; the refusal names the file to fix.
TEST_F(TempDataDir, RefusesAPrivateKeyThatIsNotThePublicKeysPair) {
  const std::string private_path = (dir_.path() / "controller" / "controller_private.key").string();
  const std::string public_path = (dir_.path() / "controller" / "controller_public.key").string();
  const std::string other = tarnex_core::identity::generate_agent_key_pair().value().private_key_hex;
  struct Case {
    const char* name;
    std::string content;
    std::string error;
    ControllerError::Kind kind = ControllerError::Kind::Json;
  } cases[] = {
      {"another key", other + "\n",
       "controller private key in " + private_path + " does not match the public key in " + public_path,
       ControllerError::Kind::Io},
      {"empty", "", "json error: invalid controller private key in " + private_path +
                        ": invalid hex encoded identity material"},
      {"not hex", std::string(64, 'z'), "json error: invalid controller private key in " + private_path +
                                            ": invalid hex encoded identity material"},
      {"too short", kPrivate.substr(2), "json error: invalid controller private key in " + private_path +
                                            ": invalid hex encoded identity material"},
  };
  write("controller_public.key", kPublic + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("controller_private.key", c.content);
    auto loaded = load_controller_identity(dir_.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    EXPECT_EQ(loaded.error().message(), c.error);
    EXPECT_EQ(loaded.error().message().find(other), std::string::npos);
  }
}

TEST_F(TempDataDir, RefusesBadPublicKeyAndMissingFiles) {
  write("controller_public.key", std::string(63, 'a'));
  write("controller_private.key", kPrivate);
  auto bad = load_controller_identity(dir_.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ControllerError::Kind::Json);
  EXPECT_EQ(bad.error().message(), "json error: invalid hex encoded identity material");

  write("controller_public.key", kPublic);
  std::filesystem::remove(dir_.path() / "controller" / "controller_private.key");
  auto missing = load_controller_identity(dir_.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ControllerError::Kind::Io);
  EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);
}

TEST(IdentityDocument, MembersInOrderWithAndWithoutExternalUrl) {
  const ControllerIdentity identity{"pk", "fp", "secret"};
  EXPECT_EQ(write_api_record(controller_identity_response(identity, {std::nullopt, false})),
            "{\"controller_public_key\":\"pk\",\"controller_fingerprint\":\"fp\","
            "\"controller_signing_public_key\":\"pk\",\"controller_signing_fingerprint\":\"fp\","
            "\"tls_endpoint\":{\"external_url\":null,\"tls_enabled\":false}}");
  const std::string with_url = write_api_record(controller_identity_response(identity, {"https://c.example/\"x", true}));
  EXPECT_NE(with_url.find("\"tls_endpoint\":{\"external_url\":\"https://c.example/\\\"x\",\"tls_enabled\":true}}"),
            std::string::npos);
  EXPECT_EQ(with_url.find("secret"), std::string::npos);
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(json_escape("a\"b\\c\n\x01\x1f\x7f\xc3\xa9"), "a\\\"b\\\\c\\n\\u0001\\u001f\x7f\xc3\xa9");
}

TEST(TransportSettings, TlsFollowsTheCertificate) {
  ControllerServerConfig config;
  config.external_url = "https://c.example";
  EXPECT_FALSE(transport_settings(config).tls_enabled);
  config.tls_cert = "/etc/cert.pem";
  EXPECT_TRUE(transport_settings(config).tls_enabled);
  EXPECT_EQ(transport_settings(config).external_url, "https://c.example");
  EXPECT_EQ(controller_db_path(".corvath"), std::filesystem::path(".corvath/controller/tarnex.db"));
}

}  // namespace
}  // namespace tarnex_controller
