#include "tarnex/core/openssl_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

TEST(OpenSslError, NamesTheLastEntryAndEmptiesTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(tarnex_core::take_openssl_error(), "unknown TLS library error");

  ERR_raise(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  const std::string text = tarnex_core::take_openssl_error();
  EXPECT_NE(text.find("no start line"), std::string::npos) << text;
  EXPECT_EQ(text.find("bad base64"), std::string::npos) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(tarnex_core::take_openssl_error(), "unknown TLS library error");
}

}  // namespace
