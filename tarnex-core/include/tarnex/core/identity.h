#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"

// Ed25519 key pairs, fingerprints, signatures and the operating system's random source.
// Keys and signatures travel as hex text: every text made here is lower case, and hex
// that comes in is accepted in either case.
namespace tarnex_core::identity {

class IdentityError {
 public:
  enum class Kind : std::uint8_t {
    Entropy,
    InvalidHex,
    InvalidPrivateKey,
    InvalidPublicKey,
    InvalidSignature,
  };

  static IdentityError entropy() { return IdentityError(Kind::Entropy); }
  static IdentityError invalid_hex() { return IdentityError(Kind::InvalidHex); }
  // The crypto library refused a well-formed seed or could not build a key from it.
  static IdentityError invalid_private_key() { return IdentityError(Kind::InvalidPrivateKey); }
  static IdentityError invalid_public_key() { return IdentityError(Kind::InvalidPublicKey); }
  // The crypto library failed while producing a signature.
  static IdentityError invalid_signature() { return IdentityError(Kind::InvalidSignature); }

  Kind kind() const { return kind_; }
  std::string message() const;

  friend bool operator==(const IdentityError&, const IdentityError&) = default;

 private:
  explicit IdentityError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

// A fresh key pair. `private_key_hex` is the 32-byte seed: it belongs only in key files with
// owner-only permissions, never in a log line or an error.
struct AgentKeyPair {
  std::string private_key_hex;
  std::string public_key_hex;
  std::string fingerprint;
};

// Decodes hex text (either case, nothing trimmed, no prefix) that must yield exactly 32 bytes.
tarnex::Result<std::array<std::uint8_t, kKeyBytes>, IdentityError> hex_decode_exact(std::string_view text);

// Lower-case hex SHA-256 of the 32 decoded key bytes. Whether the bytes form a curve point is
// not checked: any 64 hex digits have a fingerprint.
tarnex::Result<std::string, IdentityError> fingerprint_public_key(std::string_view public_key_hex);

// A key pair from 32 bytes of the operating system's random source.
tarnex::Result<AgentKeyPair, IdentityError> generate_agent_key_pair();

// The key pair that belongs to a given seed (the deterministic half of generate_agent_key_pair).
tarnex::Result<AgentKeyPair, IdentityError> key_pair_from_seed(std::span<const std::uint8_t, kKeyBytes> seed);

// Whether the private key (hex seed) is the one whose public key is `public_key_hex`. Either
// text that is not 32 bytes of hex is InvalidHex, the private key's first.
tarnex::Result<bool, IdentityError> private_key_matches(std::string_view private_key_hex,
                                                        std::string_view public_key_hex);

// Deterministic Ed25519 signature of `message` (its bytes as given) as 128 lower-case hex digits.
tarnex::Result<std::string, IdentityError> sign_challenge(std::string_view private_key_hex,
                                                          std::string_view message);

// A private key made ready for signing once, for many signatures: building the key derives its
// public half, which costs about as much as a signature. Move-only; the key material is
// wiped when the key is destroyed.
class SigningKey {
 public:
  // Errors as sign_challenge's for the same text.
  static tarnex::Result<SigningKey, IdentityError> from_private_hex(std::string_view private_key_hex);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // The same signature as sign_challenge with this key's text.
  tarnex::Result<std::string, IdentityError> sign(std::string_view message) const;

 private:
  struct Key;
  explicit SigningKey(Key* key) : key_(key) {}
  Key* key_;
};

// True for a valid signature, false for any other signature. Errors, in this order: key text
// (InvalidHex), key bytes that are not a canonical curve point or are one of the eight
// small-order points (InvalidPublicKey), signature text (InvalidHex, must be 64 bytes).
tarnex::Result<bool, IdentityError> verify_challenge_signature(std::string_view public_key_hex,
                                                               std::string_view message,
                                                               std::string_view signature_hex);

// Whether 32 bytes are a canonical encoding of a curve point of large order.
bool is_acceptable_public_key(std::span<const std::uint8_t, kKeyBytes> key);

// Fills `out` from the operating system's random source; a failure is Entropy, never retried.
tarnex::Result<void, IdentityError> fill_random(std::span<std::uint8_t> out);

}  // namespace tarnex_core::identity
