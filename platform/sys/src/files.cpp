#include "tarnex/sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tarnex/base/text.h"

namespace tarnex_sys {
namespace {

constexpr mode_t kPrivateMode = 0600;

tarnex::Result<UniqueFd, SysError> open_checked(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  const std::string& native = path.native();
  if (tarnex_base::text::contains_nul(native)) return tarnex::Err(SysError::os(EINVAL, native));
  UniqueFd fd(::open(native.c_str(), flags, mode));
  if (!fd.valid()) return tarnex::Err(SysError::os(errno, native));
  return fd;
}

// Only a regular file passes; a directory gives the EISDIR that reading it would.
tarnex::Result<void, SysError> require_regular(mode_t mode, const std::filesystem::path& path) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return tarnex::Err(SysError::os(EISDIR, path.native()));
  return tarnex::Err(SysError::not_regular_file(path.native()));
}

constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

enum class Narrow { ToPrivate, No };

// Fills, flushes and closes a file opened for writing, first narrowing it to 0600 when asked.
tarnex::Result<void, SysError> fill(UniqueFd fd, const std::filesystem::path& path, std::string_view content,
                                    Narrow narrow) {
  // An existing file keeps its old bits through open(); narrow them before the first byte.
  if (narrow == Narrow::ToPrivate && ::fchmod(fd.get(), kPrivateMode) != 0) {
    return tarnex::Err(SysError::os(errno, path.native()));
  }
  TARNEX_TRY(write_all(fd, content, path));
  if (::fsync(fd.get()) != 0) return tarnex::Err(SysError::os(errno, path.native()));
  const int closed = ::close(fd.release());
  if (closed != 0 && errno != EINTR) return tarnex::Err(SysError::os(errno, path.native()));
  return {};
}

tarnex::Result<void, SysError> create_exclusive(const std::filesystem::path& path, std::string_view content,
                                                mode_t mode, Narrow narrow) {
  UniqueFd fd = TARNEX_TRY(open_checked(path, kWriteFlags | O_EXCL, mode));
  // O_EXCL made this file ours; remember which one it is so that a failed write removes it and
  // nothing else. A short or empty file left behind would be taken as an existing one by
  // every later creation.
  struct stat created {};
  const bool known = ::fstat(fd.get(), &created) == 0;
  auto filled = fill(std::move(fd), path, content, narrow);
  if (!filled && known) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == created.st_dev && now.st_ino == created.st_ino) {
      ::unlink(path.c_str());
    }
  }
  return filled;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

tarnex::Result<UniqueFd, SysError> open_read(const std::filesystem::path& path) {
  return open_checked(path, O_RDONLY | O_CLOEXEC);
}

tarnex::Result<UniqueFd, SysError> open_regular_read(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (tarnex_base::text::contains_nul(native)) return tarnex::Err(SysError::os(EINVAL, native));
  struct stat info {};
  if (::stat(native.c_str(), &info) != 0) return tarnex::Err(SysError::os(errno, native));
  TARNEX_TRY(require_regular(info.st_mode, path));
  UniqueFd fd = TARNEX_TRY(open_checked(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (::fstat(fd.get(), &info) != 0) return tarnex::Err(SysError::os(errno, native));
  TARNEX_TRY(require_regular(info.st_mode, path));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tarnex::Err(SysError::os(errno, native));
  }
  return fd;
}

tarnex::Result<std::string, SysError> read_all(const UniqueFd& fd, const std::filesystem::path& path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tarnex::Err(SysError::os(errno, path.native()));
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

tarnex::Result<std::string, SysError> read_at(const UniqueFd& fd, std::uint64_t offset, std::size_t max_bytes,
                                              const std::filesystem::path& path) {
  std::string content(max_bytes, '\0');
  std::size_t done = 0;
  while (done < max_bytes) {
    const ssize_t got =
        ::pread(fd.get(), content.data() + done, max_bytes - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return tarnex::Err(SysError::os(errno, path.native()));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  return content;
}

tarnex::Result<std::uint64_t, SysError> file_size(const UniqueFd& fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tarnex::Err(SysError::os(errno, path.native()));
  return static_cast<std::uint64_t>(info.st_size);
}

tarnex::Result<std::string, SysError> read_file(const std::filesystem::path& path) {
  UniqueFd fd = TARNEX_TRY(open_read(path));
  return read_all(fd, path);
}

tarnex::Result<void, SysError> check_owner_only(const UniqueFd& fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tarnex::Err(SysError::os(errno, path.native()));
  if ((info.st_mode & 077) != 0) {
    return tarnex::Err(SysError::group_or_other_access(path.native(), static_cast<std::uint32_t>(info.st_mode & 07777)));
  }
  return {};
}

tarnex::Result<std::string, SysError> read_private_file(const std::filesystem::path& path) {
  UniqueFd fd = TARNEX_TRY(open_read(path));
  TARNEX_TRY(check_owner_only(fd, path));
  return read_all(fd, path);
}

tarnex::Result<void, SysError> write_private_file(const std::filesystem::path& path, std::string_view content) {
  UniqueFd fd = TARNEX_TRY(open_checked(path, kWriteFlags | O_TRUNC, kPrivateMode));
  return fill(std::move(fd), path, content, Narrow::ToPrivate);
}

tarnex::Result<void, SysError> create_private_file(const std::filesystem::path& path, std::string_view content) {
  return create_exclusive(path, content, kPrivateMode, Narrow::ToPrivate);
}

tarnex::Result<void, SysError> create_public_file(const std::filesystem::path& path, std::string_view content) {
  return create_exclusive(path, content, 0666, Narrow::No);
}

tarnex::Result<void, SysError> overwrite_file(const std::filesystem::path& path, std::string_view content) {
  UniqueFd fd = TARNEX_TRY(open_checked(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t written =
        ::pwrite(fd.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (written < 0) {
      if (errno == EINTR) continue;
      return tarnex::Err(SysError::os(errno, path.native()));
    }
    done += static_cast<std::size_t>(written);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) {
    return tarnex::Err(SysError::os(errno, path.native()));
  }
  if (::fsync(fd.get()) != 0) return tarnex::Err(SysError::os(errno, path.native()));
  const int closed = ::close(fd.release());
  if (closed != 0 && errno != EINTR) return tarnex::Err(SysError::os(errno, path.native()));
  return {};
}

tarnex::Result<void, SysError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (tarnex_base::text::contains_nul(from.native()) || tarnex_base::text::contains_nul(to.native())) {
    return tarnex::Err(SysError::os(EINVAL, from.native()));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return tarnex::Err(SysError::os(errno, from.native()));
  return {};
}

tarnex::Result<void, SysError> sync_directory(const std::filesystem::path& directory) {
  UniqueFd fd = TARNEX_TRY(open_checked(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (::fsync(fd.get()) != 0) return tarnex::Err(SysError::os(errno, directory.native()));
  return {};
}

tarnex::Result<void, SysError> append_line(const std::filesystem::path& path, std::string_view line) {
  UniqueFd fd = TARNEX_TRY(open_checked(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateMode));
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  record.push_back('\n');
  return write_all(fd, record, path);
}

tarnex::Result<void, SysError> write_all(const UniqueFd& fd, std::string_view data, const std::filesystem::path& path) {
  return write_all(fd.get(), data, path);
}

tarnex::Result<void, SysError> write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return tarnex::Err(SysError::os(errno, path.native()));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace tarnex_sys
