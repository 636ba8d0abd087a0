#include "tarnex/core/openssl_error.h"

#include <openssl/err.h>

namespace tarnex_core {

std::string take_openssl_error() {
  // The last entry is the one the outermost failing call added, which names what was being
  // done; the earlier ones are the steps beneath it.
  const unsigned long code = ERR_peek_last_error();
  std::string text = "unknown TLS library error";
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

}  // namespace tarnex_core
