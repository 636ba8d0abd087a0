#include "tarnex/controller/admin_tokens.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace tarnex_controller {

bool AdminTokenCache::known(const State& state, std::string_view hash) {
  // Every stored hash is compared in full: how long the comparison takes tells an attacker
  // nothing about how much of a guess was right. The length is no secret (hashes are hex of
  // a fixed size).
  bool found = false;
  for (const std::string& stored : state.hashes) {
    const bool same = stored.size() == hash.size() && CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) == 0;
    found = found || same;
  }
  return found;
}

AdminTokenCache::Check AdminTokenCache::check(std::string_view hash) {
  return with_locked([&](State& state) {
    if (known(state, hash)) return Check::Known;
    const auto now = clock_();
    // A ring of the latest lookup times: its oldest entry is the one a new lookup replaces,
    // and it must have left the window for the budget to allow one more.
    if (state.taken == kLookupsPerWindow && now - state.lookups[state.next] < kLookupWindow) return Check::Refused;
    state.lookups[state.next] = now;
    state.next = (state.next + 1) % kLookupsPerWindow;
    state.taken = std::min(state.taken + 1, kLookupsPerWindow);
    return Check::LookUp;
  });
}

bool AdminTokenCache::knows(std::string_view hash) const {
  return with_locked([&](const State& state) { return known(state, hash); });
}

void AdminTokenCache::add(std::string hash) {
  with_locked([&](State& state) {
    if (!known(state, hash)) state.hashes.push_back(std::move(hash));
  });
}

}  // namespace tarnex_controller
