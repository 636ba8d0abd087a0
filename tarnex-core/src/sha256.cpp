#include "tarnex/core/sha256.h"

#include <openssl/evp.h>

#include "tarnex/base/hex.h"

namespace tarnex_core {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  ok_ = context_->ctx != nullptr && EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (ok_) ok_ = EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool done = ok_ && EVP_DigestFinal_ex(context_->ctx.get(), digest, &length) == 1;
  ok_ = false;
  if (!done) return {};
  return tarnex_base::hex::encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

}  // namespace tarnex_core
