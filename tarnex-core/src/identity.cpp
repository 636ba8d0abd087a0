#include "tarnex/core/identity.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "tarnex/base/hex.h"
#include "tarnex/core/sha256.h"

namespace tarnex_core::identity {
namespace {

using tarnex::Err;
using tarnex::Result;
using KeyBytes = std::array<std::uint8_t, kKeyBytes>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// A seed on the stack that is wiped however the scope is left.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string sha256_of(std::span<const std::uint8_t> bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Public keys of order 1, 2, 4 and 8 in their canonical encodings. A signature check against
// any of them can be passed without the private key (under the identity point a trivial
// signature verifies for every message), so they are refused like off-curve bytes.
constexpr std::array<std::string_view, 8> kSmallOrderKeys = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

bool is_small_order(std::span<const std::uint8_t, kKeyBytes> key) {
  const std::string text = tarnex_base::hex::encode(key);
  return std::find(kSmallOrderKeys.begin(), kSmallOrderKeys.end(), text) != kSmallOrderKeys.end();
}

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The field prime p = 2^255 - 19 and the curve constant d = -121665 / 121666 mod p, built
// once; afterwards they are only read, which OpenSSL allows from any thread.
struct CurveConstants {
  BnPtr p{BN_new()};
  BnPtr d{BN_new()};
  bool ok = false;

  CurveConstants() {
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr t(BN_new());
    ok = ctx && t && p && d && BN_set_word(t.get(), 19) && BN_set_bit(p.get(), 255) &&
         BN_sub(p.get(), p.get(), t.get()) && BN_set_word(t.get(), 121666) &&
         BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) && BN_set_word(t.get(), 121665) &&
         BN_sub(t.get(), p.get(), t.get()) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    ERR_clear_error();
  }
};

const CurveConstants& curve() {
  static const CurveConstants constants;
  return constants;
}

// RFC 8032 point decoding, reduced to the question whether a point exists: y must be below
// p, and x^2 = (y^2 - 1) / (d y^2 + 1) must have a root. u / v is a square exactly when
// u * v is, which spares a field inversion. When x = 0 the sign bit must be clear.
bool decodes_to_point(std::span<const std::uint8_t, kKeyBytes> key) {
  const CurveConstants& c = curve();
  BnCtxPtr ctx(BN_CTX_new());
  if (!c.ok || !ctx) return false;
  KeyBytes y_bytes{};
  std::copy(key.begin(), key.end(), y_bytes.begin());
  const bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BN_CTX_start(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* uv = BN_CTX_get(ctx.get());
  const BIGNUM* p = c.p.get();
  bool ok = false;
  if (uv != nullptr && BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr &&
      BN_cmp(y, p) < 0 && BN_mod_sqr(y2, y, p, ctx.get()) && BN_mod_sub(u, y2, BN_value_one(), p, ctx.get()) &&
      BN_mod_mul(v, c.d.get(), y2, p, ctx.get()) && BN_mod_add(v, v, BN_value_one(), p, ctx.get())) {
    if (BN_is_zero(u)) {
      ok = !sign;
    } else {
      ok = BN_mod_mul(uv, u, v, p, ctx.get()) && BN_kronecker(uv, p, ctx.get()) == 1;
    }
  }
  BN_CTX_end(ctx.get());
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string IdentityError::message() const {
  switch (kind_) {
    case Kind::Entropy:
      return "failed to generate identity entropy";
    case Kind::InvalidHex:
      return "invalid hex encoded identity material";
    case Kind::InvalidPrivateKey:
      return "invalid private key";
    case Kind::InvalidPublicKey:
      return "invalid public key";
    case Kind::InvalidSignature:
      return "invalid signature";
  }
  return {};
}

Result<KeyBytes, IdentityError> hex_decode_exact(std::string_view text) {
  KeyBytes out{};
  if (!tarnex_base::hex::decode_into(text, out)) return Err(IdentityError::invalid_hex());
  return out;
}

Result<std::string, IdentityError> fingerprint_public_key(std::string_view public_key_hex) {
  const KeyBytes key = TARNEX_TRY(hex_decode_exact(public_key_hex));
  return sha256_of(key);
}

Result<void, IdentityError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IdentityError::entropy());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<AgentKeyPair, IdentityError> generate_agent_key_pair() {
  SecretBytes<kKeyBytes> seed;
  TARNEX_TRY(fill_random(seed.bytes));
  return key_pair_from_seed(seed.bytes);
}

namespace {

Result<PkeyPtr, IdentityError> private_key_from_seed(std::span<const std::uint8_t, kKeyBytes> seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) {
    ERR_clear_error();
    return Err(IdentityError::invalid_private_key());
  }
  return key;
}

Result<KeyBytes, IdentityError> public_key_of_seed(std::span<const std::uint8_t, kKeyBytes> seed) {
  const PkeyPtr key = TARNEX_TRY(private_key_from_seed(seed));
  KeyBytes public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != public_key.size()) {
    ERR_clear_error();
    return Err(IdentityError::invalid_private_key());
  }
  return public_key;
}

}  // namespace

Result<AgentKeyPair, IdentityError> key_pair_from_seed(std::span<const std::uint8_t, kKeyBytes> seed) {
  const KeyBytes public_key = TARNEX_TRY(public_key_of_seed(seed));
  AgentKeyPair pair;
  pair.private_key_hex = tarnex_base::hex::encode(seed);
  pair.public_key_hex = tarnex_base::hex::encode(public_key);
  pair.fingerprint = sha256_of(public_key);
  return pair;
}

Result<bool, IdentityError> private_key_matches(std::string_view private_key_hex, std::string_view public_key_hex) {
  SecretBytes<kKeyBytes> seed;
  if (!tarnex_base::hex::decode_into(private_key_hex, seed.bytes)) return Err(IdentityError::invalid_hex());
  const KeyBytes derived = TARNEX_TRY(public_key_of_seed(seed.bytes));
  const KeyBytes given = TARNEX_TRY(hex_decode_exact(public_key_hex));
  return derived == given;
}

struct SigningKey::Key {
  PkeyPtr pkey;
};

Result<SigningKey, IdentityError> SigningKey::from_private_hex(std::string_view private_key_hex) {
  SecretBytes<kKeyBytes> seed;
  if (!tarnex_base::hex::decode_into(private_key_hex, seed.bytes)) return Err(IdentityError::invalid_hex());
  PkeyPtr key = TARNEX_TRY(private_key_from_seed(seed.bytes));
  return SigningKey(new Key{std::move(key)});
}

SigningKey::SigningKey(SigningKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    delete key_;
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

SigningKey::~SigningKey() { delete key_; }

Result<std::string, IdentityError> SigningKey::sign(std::string_view message) const {
  if (key_ == nullptr) return Err(IdentityError::invalid_private_key());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, kSignatureBytes> signature{};
  std::size_t length = signature.size();
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, data, message.size()) != 1 ||
      length != signature.size()) {
    ERR_clear_error();
    return Err(IdentityError::invalid_signature());
  }
  return tarnex_base::hex::encode(signature);
}

Result<std::string, IdentityError> sign_challenge(std::string_view private_key_hex, std::string_view message) {
  const SigningKey key = TARNEX_TRY(SigningKey::from_private_hex(private_key_hex));
  return key.sign(message);
}

bool is_acceptable_public_key(std::span<const std::uint8_t, kKeyBytes> key) {
  return decodes_to_point(key) && !is_small_order(key);
}

Result<bool, IdentityError> verify_challenge_signature(std::string_view public_key_hex, std::string_view message,
                                                       std::string_view signature_hex) {
  const KeyBytes key_bytes = TARNEX_TRY(hex_decode_exact(public_key_hex));
  if (!is_acceptable_public_key(key_bytes)) return Err(IdentityError::invalid_public_key());
  std::array<std::uint8_t, kSignatureBytes> signature{};
  if (!tarnex_base::hex::decode_into(signature_hex, signature)) return Err(IdentityError::invalid_hex());

  // The key is known to be a valid point, so a failure of the library from here on is an
  // internal one; like a wrong signature it must never count as verified.
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  const bool valid = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
  ERR_clear_error();
  return valid;
}

}  // namespace tarnex_core::identity
