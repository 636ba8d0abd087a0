#pragma once

#include <string>

namespace tarnex_core {

// The text of OpenSSL's most recent error on this thread, or "unknown TLS library error" when
// its queue is empty. The whole queue is cleared, so that an old entry never surfaces in an
// unrelated later message.
std::string take_openssl_error();

}  // namespace tarnex_core
