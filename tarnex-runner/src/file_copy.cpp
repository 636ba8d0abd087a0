#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "file_digest.h"
#include "tarnex/base/text.h"
#include "tarnex/core/sha256.h"
#include "tarnex/runner/primitives.h"
#include "tarnex/sys/files.h"

namespace tarnex_runner {
namespace {

// Read once while the process is still single-threaded: umask can only be read by setting it.
const mode_t kProcessUmask = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

struct DestinationParts {
  std::string parent;     // "/" for a file directly under the root
  std::string file_name;  // never empty
};

// Checks the destination and splits it by components: trailing separators and "." components
// are not part of the file name ("/a/b/" and "/a/b/." name b in /a).
tarnex::Result<DestinationParts, PrimitiveError> split_destination(const std::string& destination) {
  const auto unsafe = [&] { return tarnex::Err(PrimitiveError::UnsafeFileDestination(destination)); };
  if (destination.empty() || destination.front() != '/' || tarnex_base::text::contains_nul(destination)) {
    return unsafe();
  }
  std::string_view rest(destination);
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (rest.substr(start, end - start) == "..") return unsafe();
    start = end + 1;
  }
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) break;
    if (rest.substr(slash + 1) != ".") break;
    rest = rest.substr(0, slash);
  }
  if (rest.empty()) return unsafe();  // the root directory itself
  const std::size_t slash = rest.rfind('/');
  std::string_view parent = rest.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // A file directly under the root: its parent is the root itself.
  if (parent.empty()) parent = rest.substr(0, 1);
  return DestinationParts{std::string(parent), std::string(rest.substr(slash + 1))};
}

// The errno of writing all of `bytes`; 0 on success.
int write_all_errno(const tarnex_sys::UniqueFd& fd, std::string_view bytes) {
  auto written = tarnex_sys::write_all(fd, bytes, {});
  return written.has_value() ? 0 : written.error().errnum();
}

// True when the destination is a regular file that already holds exactly this content. Only
// a regular file of the same size is read (streamed through the hash), so a FIFO or a device
// at the destination can neither block nor exhaust memory; anything else counts as different.
bool holds_same_content(const std::string& destination, std::string_view content) {
  auto fd = tarnex_sys::open_regular_read(destination);
  if (!fd.has_value()) return false;
  auto size = tarnex_sys::file_size(*fd, destination);
  if (!size.has_value() || *size != content.size()) return false;
  int error = 0;
  const auto digest = sha256_hex_of_fd(fd->get(), error);
  return digest.has_value() && *digest == tarnex_core::sha256_hex(content);
}

std::string join(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

tarnex_sys::UniqueFd create_exclusive(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  tarnex_sys::UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  if (!fd.valid() && errno == EEXIST) {
    // A stale temporary file of an earlier run with our pid, or something planted there:
    // unlink removes the entry itself (a symbolic link, not its target).
    ::unlink(path.c_str());
    fd = tarnex_sys::UniqueFd(::open(path.c_str(), kFlags, 0600));
  }
  return fd;
}

// Writes the temporary file completely: content, final permission bits, fsync.
tarnex::Result<void, PrimitiveError> write_temporary(const std::string& temp_path,
                                                     const RunbookExecutionAction::CopyFile& copy) {
  tarnex_sys::UniqueFd fd = create_exclusive(temp_path);
  if (!fd.valid()) return tarnex::Err(primitive_error_from_io(temp_path, errno));
  const mode_t mode = copy.mode.has_value() ? static_cast<mode_t>(*copy.mode)
                                            : static_cast<mode_t>(0666 & ~kProcessUmask);
  int error = write_all_errno(fd, copy.content);
  bool ok = error == 0;
  if (ok && ::fchmod(fd.get(), mode) != 0) {
    ok = false;
    error = errno;
  }
  if (ok && ::fsync(fd.get()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    fd.reset();
    ::unlink(temp_path.c_str());
    return tarnex::Err(primitive_error_from_io(temp_path, error));
  }
  return {};
}

void sync_directory(const std::string& directory) {
  tarnex_sys::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// The fallback when the rename cannot be done (a bind-mounted file, another file system):
// write the destination in place, following links as any writer would. Only a regular file
// (or none) is written so: a FIFO or device there would block the write or swallow it, so the
// rename's own error (`rename_error`) stands, as it does for a directory.
tarnex::Result<void, PrimitiveError> write_directly(const RunbookExecutionAction::CopyFile& copy, int rename_error) {
  const std::string& destination = copy.destination;
  struct stat info {};
  if (::stat(destination.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return tarnex::Err(primitive_error_from_io(destination, rename_error));
  }
  // O_NONBLOCK and the check on the open descriptor: the path may have changed since.
  tarnex_sys::UniqueFd fd(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.valid()) return tarnex::Err(primitive_error_from_io(destination, errno));
  if (::fstat(fd.get(), &info) != 0) return tarnex::Err(primitive_error_from_io(destination, errno));
  if (!S_ISREG(info.st_mode)) return tarnex::Err(primitive_error_from_io(destination, rename_error));
  if (const int error = write_all_errno(fd, copy.content); error != 0) {
    return tarnex::Err(primitive_error_from_io(destination, error));
  }
  if (copy.mode.has_value() && ::fchmod(fd.get(), static_cast<mode_t>(*copy.mode)) != 0) {
    return tarnex::Err(primitive_error_from_io(destination, errno));
  }
  return {};
}

std::string summary(const std::string& destination, bool changed, std::size_t bytes, bool atomic) {
  return "destination=" + destination + ",changed=" + (changed ? "true" : "false") +
         ",bytes=" + std::to_string(bytes) + ",atomic=" + (atomic ? "true" : "false");
}

}  // namespace

tarnex::Result<FileCopyResult, PrimitiveError> copy_file_atomic(const RunbookExecutionAction::CopyFile& copy) {
  const std::string& destination = copy.destination;
  const DestinationParts parts = TARNEX_TRY(split_destination(destination));
  struct stat parent_info {};
  if (::stat(parts.parent.c_str(), &parent_info) != 0 || !S_ISDIR(parent_info.st_mode)) {
    return tarnex::Err(PrimitiveError::MissingParent(parts.parent));
  }
  const std::size_t bytes = copy.content.size();
  if (holds_same_content(destination, copy.content)) {
    return FileCopyResult{false, true, bytes, summary(destination, false, bytes, true)};
  }

  const std::string temp_name =
      "." + (tarnex_base::text::is_valid_utf8(parts.file_name) ? parts.file_name : std::string("copy")) +
      ".corvath.tmp." + std::to_string(::getpid());
  const std::string temp_path = join(parts.parent, temp_name);
  if (auto written = write_temporary(temp_path, copy); !written) return tarnex::Err(written.error());

  bool atomic = true;
  if (::rename(temp_path.c_str(), destination.c_str()) == 0) {
    sync_directory(parts.parent);
  } else {
    const int error = errno;
    ::unlink(temp_path.c_str());
    if (error == EACCES || error == EPERM) return tarnex::Err(primitive_error_from_io(destination, error));
    if (auto written = write_directly(copy, error); !written) return tarnex::Err(written.error());
    atomic = false;
  }
  return FileCopyResult{true, atomic, bytes, summary(destination, true, bytes, atomic)};
}

}  // namespace tarnex_runner
