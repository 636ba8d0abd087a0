#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/sys/sys_error.h"
#include "tarnex/sys/unique_fd.h"

// Whole-file reads and private writes. Every path is refused with EINVAL when it holds a NUL byte,
// before any system call sees it; every error names the path as given.
namespace tarnex_sys {

// Opens for reading (O_RDONLY | O_CLOEXEC).
tarnex::Result<UniqueFd, SysError> open_read(const std::filesystem::path& path);

// Opens a file that a document names, for reading, so that neither the open nor a read can
// wait for ever: only a regular file is opened and handed back. The path's type is looked at
// before the open, so a FIFO, device or socket is never opened at all (opening some devices
// does something); the open itself does not block (O_NONBLOCK, O_NOCTTY) and its descriptor is
// checked again with fstat, in case the path changed in between. A directory fails with EISDIR,
// as reading it would; a FIFO, device or socket with NotRegularFile. Symbolic links are
// followed. The descriptor handed back blocks again, as any other.
tarnex::Result<UniqueFd, SysError> open_regular_read(const std::filesystem::path& path);

// Reads from `fd` until end of file, retrying interrupted reads; `path` only names errors.
tarnex::Result<std::string, SysError> read_all(const UniqueFd& fd, const std::filesystem::path& path);

// Up to `max_bytes` read from `offset` (pread, retried when interrupted or short); fewer only
// at end of file.
tarnex::Result<std::string, SysError> read_at(const UniqueFd& fd, std::uint64_t offset, std::size_t max_bytes,
                                              const std::filesystem::path& path);

// The size of the open file (fstat).
tarnex::Result<std::uint64_t, SysError> file_size(const UniqueFd& fd, const std::filesystem::path& path);

// The whole file's bytes.
tarnex::Result<std::string, SysError> read_file(const std::filesystem::path& path);

// Refuses an open file that any group or other permission bit (mode & 077) makes reachable by
// anyone but its owner: GroupOrOtherAccess. The bits are read with fstat on `fd`, so the check
// holds for exactly the file that is then read.
tarnex::Result<void, SysError> check_owner_only(const UniqueFd& fd, const std::filesystem::path& path);

// Opens the file, checks its permission bits on the open descriptor as check_owner_only does,
// then reads the whole file from that same descriptor.
tarnex::Result<std::string, SysError> read_private_file(const std::filesystem::path& path);

// Creates or truncates the file with mode 0600 and writes `content`. The descriptor is narrowed
// to 0600 with fchmod before any byte is written, so a file that existed with wider bits never
// holds the new content while still open to others; a symbolic link is refused (O_NOFOLLOW).
// The content is flushed to disk before success is reported.
tarnex::Result<void, SysError> write_private_file(const std::filesystem::path& path, std::string_view content);

// As write_private_file, but fails with EEXIST when the path exists in any form (O_EXCL).
// When writing or flushing fails after the file was created, the file is removed again (only
// while the path still names the file this call created), so a failure leaves no partial file.
tarnex::Result<void, SysError> create_private_file(const std::filesystem::path& path, std::string_view content);

// Replaces the content of an existing regular file in place (no create, no truncation before
// the write, a symbolic link refused): writes `content` from the start, cuts the file to its
// length and flushes it to disk. Over a file that already held at least as many bytes, no new
// space is needed on a file system that overwrites in place, so a full disk cannot fail it.
tarnex::Result<void, SysError> overwrite_file(const std::filesystem::path& path, std::string_view content);

// rename(2): atomically puts `from` in place of `to`. Errors name `from`.
tarnex::Result<void, SysError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a directory's entries to disk (fsync on the directory), so that a rename or a new
// file in it survives a crash.
tarnex::Result<void, SysError> sync_directory(const std::filesystem::path& directory);

// As create_private_file, but for a file that holds nothing secret: it keeps the default
// permissions (0666 under the process's umask).
tarnex::Result<void, SysError> create_public_file(const std::filesystem::path& path, std::string_view content);

// Appends `line` and a line feed in one write, creating the file with mode 0600 when missing,
// so that lines from several writers never interleave.
tarnex::Result<void, SysError> append_line(const std::filesystem::path& path, std::string_view line);

// Writes all of `data` to `fd`, retrying short and interrupted writes; `path` only names errors.
// The plain descriptor form serves descriptors the caller does not own (standard output).
tarnex::Result<void, SysError> write_all(int fd, std::string_view data, const std::filesystem::path& path);
tarnex::Result<void, SysError> write_all(const UniqueFd& fd, std::string_view data, const std::filesystem::path& path);

}  // namespace tarnex_sys
