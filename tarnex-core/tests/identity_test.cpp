#include "tarnex/core/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tarnex/base/hex.h"

namespace tarnex_core::identity {
namespace {

std::string bytes_of(std::string_view hex) {
  const auto decoded = tarnex_base::hex::decode(hex);
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message_hex;
  const char* signature;
};

constexpr Vector kVectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Identity, Rfc8032VectorsSignDeriveAndVerify) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const std::string message = bytes_of(v.message_hex);
    const auto seed = hex_decode_exact(v.seed);
    ASSERT_TRUE(seed.has_value());
    const auto pair = key_pair_from_seed(*seed);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->private_key_hex, v.seed);
    EXPECT_EQ(pair->public_key_hex, v.public_key);
    EXPECT_EQ(pair->fingerprint, fingerprint_public_key(v.public_key).value());

    EXPECT_EQ(sign_challenge(v.seed, message).value(), v.signature);
    EXPECT_EQ(sign_challenge(upper(v.seed), message).value(), v.signature);
    // A key built once signs as the text does, again and again.
    const SigningKey key = SigningKey::from_private_hex(upper(v.seed)).value();
    EXPECT_EQ(key.sign(message).value(), v.signature);
    EXPECT_EQ(key.sign(message).value(), v.signature);
    EXPECT_TRUE(verify_challenge_signature(v.public_key, message, v.signature).value());
    EXPECT_TRUE(verify_challenge_signature(upper(v.public_key), message, upper(v.signature)).value());
    EXPECT_FALSE(verify_challenge_signature(v.public_key, message + "x", v.signature).value());

    EXPECT_EQ(private_key_matches(v.seed, upper(v.public_key)), true);
  }
  EXPECT_EQ(private_key_matches(kVectors[0].seed, kVectors[1].public_key), false);
  EXPECT_EQ(private_key_matches("", kVectors[0].public_key), tarnex::Err(IdentityError::invalid_hex()));
  EXPECT_EQ(private_key_matches(kVectors[0].seed, "ab"), tarnex::Err(IdentityError::invalid_hex()));
}

TEST(Identity, WrongSignatureOrWrongKeyIsFalseNotAnError) {
  const Vector& v = kVectors[1];
  std::string altered = v.signature;
  altered[10] = altered[10] == '0' ? '1' : '0';
  EXPECT_EQ(verify_challenge_signature(v.public_key, "r", altered), false);
  // A valid signature under another valid key.
  EXPECT_EQ(verify_challenge_signature(kVectors[0].public_key, "r", v.signature), false);
  // An all-zero signature under a real key.
  EXPECT_EQ(verify_challenge_signature(v.public_key, "r", std::string(128, '0')), false);
}

TEST(Identity, GeneratedKeyPairsAreLowerHexAndUsable) {
  const auto a = generate_agent_key_pair();
  const auto b = generate_agent_key_pair();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->private_key_hex, b->private_key_hex);
  for (const std::string* text : {&a->private_key_hex, &a->public_key_hex, &a->fingerprint}) {
    EXPECT_EQ(text->size(), 64u);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
  }
  EXPECT_EQ(a->fingerprint, fingerprint_public_key(a->public_key_hex).value());
  const std::string signature = sign_challenge(a->private_key_hex, "").value();
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(sign_challenge(a->private_key_hex, "").value(), signature);
  EXPECT_TRUE(verify_challenge_signature(a->public_key_hex, "", signature).value());
  EXPECT_FALSE(verify_challenge_signature(b->public_key_hex, "", signature).value());
}

TEST(Identity, FingerprintIsSha256OfRawBytesInEitherCase) {
  // SHA-256 of 32 zero bytes; the bytes need not be a usable key.
  const std::string zero(64, '0');
  EXPECT_EQ(fingerprint_public_key(zero).value(),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  const Vector& v = kVectors[0];
  EXPECT_EQ(fingerprint_public_key(upper(v.public_key)).value(), fingerprint_public_key(v.public_key).value());
}

TEST(Identity, AMovedSigningKeySignsWhereItWentAndNowhereElse) {
  SigningKey key = SigningKey::from_private_hex(std::string(64, 'a')).value();
  const SigningKey moved = std::move(key);
  EXPECT_EQ(moved.sign("m").value(), sign_challenge(std::string(64, 'a'), "m").value());
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from key must refuse, not crash.
  EXPECT_EQ(key.sign("m").error(), IdentityError::invalid_private_key());
}

TEST(Identity, MalformedHexIsRefusedEverywhere) {
  const std::string good(64, 'a');
  const std::string cases[] = {
      "",  good.substr(1), good + "aa", " " + good.substr(1), good.substr(1) + " ", "0x" + good.substr(2),
      "g" + good.substr(1), "+" + good.substr(1),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE("[" + text + "]");
    EXPECT_EQ(hex_decode_exact(text).error().message(), "invalid hex encoded identity material");
    EXPECT_EQ(fingerprint_public_key(text).error(), IdentityError::invalid_hex());
    EXPECT_EQ(sign_challenge(text, "m").error(), IdentityError::invalid_hex());
    EXPECT_EQ(SigningKey::from_private_hex(text).error(), IdentityError::invalid_hex());
    EXPECT_EQ(verify_challenge_signature(text, "m", std::string(128, '0')).error(), IdentityError::invalid_hex());
  }
}

TEST(Identity, SignatureTextMustDecodeToSixtyFourBytes) {
  const Vector& v = kVectors[0];
  const std::string sig = v.signature;
  for (const std::string& text : {sig.substr(1), sig + "aa", sig.substr(2), sig.substr(1) + "z", std::string()}) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(verify_challenge_signature(v.public_key, "", text).error().message(),
              "invalid hex encoded identity material");
  }
}

TEST(Identity, PublicKeysThatAreNotLargeOrderPointsAreRefusedBeforeTheSignature) {
  struct Case {
    const char* why;
    const char* key;
  };
  const Case cases[] = {
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000"},
      {"y = 7 has no x", "0700000000000000000000000000000000000000000000000000000000000000"},
      {"y = p is not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p + 1 is not canonical", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"x = 0 with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"small order 1", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"small order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"small order 4", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"small order 4, other sign", "0000000000000000000000000000000000000000000000000000000000000080"},
      {"small order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"small order 8, other sign", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
      {"small order 8, second pair", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"small order 8, second pair, other sign",
       "C7176A703D4DD84FBA3C0B760D10670F2A2053FA2C39CCC64EC7FD7792AC03FA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The signature text is not even hex: the key is judged first.
    EXPECT_EQ(verify_challenge_signature(c.key, "any", "not hex").error().message(), "invalid public key");
    // The fingerprint does not judge the point.
    EXPECT_TRUE(fingerprint_public_key(c.key).has_value());
  }
}

TEST(Identity, IdentityKeyForgeryIsRefused) {
  // Under the identity point, R = identity and S = 0 would verify for every message.
  const std::string forged = "01" + std::string(126, '0');
  EXPECT_EQ(verify_challenge_signature("01" + std::string(62, '0'), "anything", forged).error(),
            IdentityError::invalid_public_key());
}

TEST(Identity, OrdinaryPointsPass) {
  // y = 3 is a point of large order; a signature check against it simply fails.
  const std::string key = "03" + std::string(62, '0');
  EXPECT_EQ(verify_challenge_signature(key, "m", std::string(128, '0')), false);
  for (const Vector& v : kVectors) {
    const auto bytes = hex_decode_exact(v.public_key).value();
    EXPECT_TRUE(is_acceptable_public_key(bytes)) << v.name;
  }
}

TEST(Identity, ErrorTexts) {
  struct Case {
    IdentityError error;
    const char* text;
  };
  const Case cases[] = {
      {IdentityError::entropy(), "failed to generate identity entropy"},
      {IdentityError::invalid_hex(), "invalid hex encoded identity material"},
      {IdentityError::invalid_private_key(), "invalid private key"},
      {IdentityError::invalid_public_key(), "invalid public key"},
      {IdentityError::invalid_signature(), "invalid signature"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace tarnex_core::identity
