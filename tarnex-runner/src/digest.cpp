#include <unistd.h>

#include <cerrno>
#include <vector>

#include "file_digest.h"
#include "tarnex/core/sha256.h"

namespace tarnex_runner {

std::optional<std::string> sha256_hex_of_fd(int fd, int& error) {
  tarnex_core::Sha256 hash;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

}  // namespace tarnex_runner
