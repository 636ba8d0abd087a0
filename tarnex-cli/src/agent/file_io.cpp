#include "agent/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnex_cli {

tarnex::Result<std::string, CliError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tarnex::Err(CliError::io(std::error_code(errno, std::generic_category())));
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return tarnex::Err(CliError::io(std::error_code(saved, std::generic_category())));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tarnex_cli
