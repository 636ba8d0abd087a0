#include "tarnex/controller/controller_error.h"

#include <gtest/gtest.h>

namespace tarnex_controller {
namespace {

TEST(ControllerError, Messages) {
  EXPECT_EQ(ControllerError::store(tarnex_store::StoreError::domain("store lock poisoned")).message(),
            "store error: Domain(\"store lock poisoned\")");
  EXPECT_EQ(ControllerError::protocol(tarnex_protocol::ProtocolError::VersionMismatch(1, 2)).message(),
            tarnex_protocol::ProtocolError::VersionMismatch(1, 2).message());
  EXPECT_EQ(ControllerError::json("websocket closed").message(), "json error: websocket closed");
  EXPECT_EQ(ControllerError::tls("--tls-cert and --tls-key must be provided together").message(),
            "tls error: --tls-cert and --tls-key must be provided together");
  const auto code = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(ControllerError::io(code).message(), code.message());
  // A local check's text carries no prefix: it is neither an operating-system nor a JSON error.
  const auto checked = ControllerError::io("controller private key in k does not match the public key in p");
  EXPECT_EQ(checked.kind(), ControllerError::Kind::Io);
  EXPECT_EQ(checked.message(), "controller private key in k does not match the public key in p");
}

}  // namespace
}  // namespace tarnex_controller
