#pragma once

// A controller's shared state over a fresh database file, made as the server makes it (with the
// admin token cache), with a real key pair and an admin token, and requests answered by the
// server's own steps (answer_on_this_thread).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnex/controller/app_state.h"
#include "tarnex/controller/http_bridge.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/identity.h"
#include "tarnex/testing/answer_on_this_thread.h"
#include "tarnex/testing/store_fixture.h"

namespace tarnex_controller::testing {

using tarnex_store::testing::must;
using tarnex_store::testing::RawDb;

inline ControllerIdentity test_identity() {
  std::array<std::uint8_t, tarnex_core::identity::kKeyBytes> seed{};
  seed.fill(7);
  const auto pair = tarnex_core::identity::key_pair_from_seed(seed).value();
  return ControllerIdentity{pair.public_key_hex, pair.fingerprint, pair.private_key_hex};
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest()
      : file_(dir_.path() / "tarnex.db"),
        state_(make_app_state(must(tarnex_store::SqliteStore::open(file_.string())), test_identity(),
                              ControllerTransportSettings{})) {
    auto lock = state_.store->lock().value();
    admin_token_ = create_admin_token(lock.store()).value().value();
  }

  RawDb raw() const { return RawDb(file_); }

  // Runs fn(SqliteStore&) under the store lock, as a request would.
  template <class F>
  auto with_store(F&& fn) {
    auto lock = state_.store->lock().value();
    return fn(lock.store());
  }

  HttpResponse send(std::string method, std::string target, std::string body = {},
                    std::vector<HttpHeader> headers = {}) {
    return answer_on_this_thread(state_,
                                 HttpRequest{std::move(method), std::move(target), std::move(headers), std::move(body)});
  }

  // The same, with the admin bearer token.
  HttpResponse admin(std::string method, std::string target, std::string body = {}) {
    return send(std::move(method), std::move(target), std::move(body), {{"Authorization", "Bearer " + admin_token_}});
  }

  tarnex_testing::TempDir dir_;
  std::filesystem::path file_;
  ControllerAppState state_;
  std::string admin_token_;
};

}  // namespace tarnex_controller::testing
