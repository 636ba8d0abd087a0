#include "tarnex/controller/token_crypto.h"

#include <string>
#include <utility>

#include "tarnex/core/id.h"
#include "tarnex/core/sha256.h"

namespace tarnex_controller {

std::string hash_token(std::string_view token) { return tarnex_core::sha256_hex(token); }

tarnex::Result<std::string, ControllerError> generate_token(std::string_view prefix) {
  return TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid(prefix),
                        [](const tarnex_core::identity::IdentityError& error) {
                          return ControllerError::json(error.message());
                        });
}

tarnex::Result<std::optional<std::string>, ControllerError> create_admin_token(tarnex_store::SqliteStore& store) {
  const auto from_store = [](tarnex_store::StoreError error) { return ControllerError::store(std::move(error)); };
  std::string token = TARNEX_TRY(generate_token("admin"));
  const std::string hash = hash_token(token);
  if (TARNEX_TRY_MAP(store.admin_token_exists(), from_store)) return std::optional<std::string>();
  // The insert keeps a hash that another initialisation stored after our check; only a hash
  // that this call stored makes the token worth showing.
  const bool stored = TARNEX_TRY_MAP(store.insert_admin_token_hash(hash), from_store);
  if (!stored) return std::optional<std::string>();
  return std::optional<std::string>(std::move(token));
}

}  // namespace tarnex_controller
