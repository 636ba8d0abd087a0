#pragma once

#include <optional>
#include <string>

namespace tarnex_runner {

// SHA-256 of everything still to be read from `fd`, hashed in 64 KiB reads so a large file
// never sits in memory whole. On a read error: nothing, with the errno in `error`.
std::optional<std::string> sha256_hex_of_fd(int fd, int& error);

}  // namespace tarnex_runner
