#include "tarnex/cli/cli_error_causes.h"

#include <gtest/gtest.h>

namespace tarnex_cli {
namespace {

using tarnex_controller::ControllerError;
using tarnex_store::StoreError;

TEST(CliError, WrapsTheControllerAndTheStoreErrors) {
  struct Case {
    CliError error;
    CliError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {wrap_controller_error(ControllerError::tls("bad pair")), CliError::Kind::Controller, "tls error: bad pair"},
      {wrap_store_error(StoreError::domain("enrollment token is \"expired\"")), CliError::Kind::Store,
       "store error: Domain(\"enrollment token is \\\"expired\\\"\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(CliError, CopiesShareTheControllerError) {
  const CliError error = wrap_controller_error(ControllerError::json("websocket closed"));
  const CliError copy = error;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.message(), "json error: websocket closed");
  ASSERT_NE(controller_cause(copy), nullptr);
  EXPECT_EQ(controller_cause(copy), controller_cause(error));
  EXPECT_EQ(controller_cause(copy)->message(), "json error: websocket closed");
}

// Each inner error is read back from its own kind only: a store error is no controller error,
// and an error made without the typed cause has none to give.
TEST(CliError, CausesAreReadBackFromTheirOwnKindOnly) {
  struct Case {
    const char* name;
    CliError error;
    bool has_controller_cause;
    bool has_store_cause;
  };
  const Case cases[] = {
      {"controller", wrap_controller_error(ControllerError::tls("bad pair")), true, false},
      {"store", wrap_store_error(StoreError::domain("expired")), false, true},
      {"http", CliError::http("request failed"), false, false},
      {"controller without its cause", CliError::controller("tls error: bad pair", {}), false, false},
      {"store with a controller cause", CliError::store("Domain(\"expired\")", ControllerError::tls("x")), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(controller_cause(c.error) != nullptr, c.has_controller_cause);
    EXPECT_EQ(store_cause(c.error) != nullptr, c.has_store_cause);
  }
  EXPECT_EQ(store_cause(cases[1].error)->debug(), "Domain(\"expired\")");
}

}  // namespace
}  // namespace tarnex_cli
