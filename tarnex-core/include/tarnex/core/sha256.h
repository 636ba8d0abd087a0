#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarnex_core {

// An incremental SHA-256, for content that arrives in pieces (a file read in blocks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hex digits; empty only when the crypto library itself failed
  // (out of memory). The hash is spent afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool ok_ = false;
};

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarnex_core
