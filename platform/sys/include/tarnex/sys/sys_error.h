#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace tarnex_sys {

// The operating system's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int errnum);

// The one error of every call in this library: the errno of the failed call with its text, or a
// permission check that refused the file, and in both cases the path as the caller gave it.
class SysError {
 public:
  enum class Kind {
    Os,
    GroupOrOtherAccess,
    NotRegularFile,
  };

  static SysError os(int errnum, std::string path);
  // `mode` holds the file's permission bits as found.
  static SysError group_or_other_access(std::string path, std::uint32_t mode);
  // A FIFO, device or socket where only a regular file may be read.
  static SysError not_regular_file(std::string path);

  Kind kind() const { return kind_; }
  // The errno of Os; EACCES for GroupOrOtherAccess, so that callers that only carry an
  // error_code still report a permission failure; EINVAL for NotRegularFile.
  int errnum() const { return errnum_; }
  std::error_code code() const { return {errnum_, std::generic_category()}; }
  // The strerror_r text of errnum().
  const std::string& os_text() const { return os_text_; }
  const std::string& path() const { return path_; }
  std::uint32_t mode() const { return mode_; }

  // "{path}: {os text}" for Os (only the text when the path is empty);
  // "{path}: permission bits {mode} give group or other access" with the mode in octal;
  // "{path}: not a regular file".
  std::string message() const;

 private:
  SysError(Kind kind, int errnum, std::string path, std::uint32_t mode);

  Kind kind_;
  int errnum_;
  std::string os_text_;
  std::string path_;
  std::uint32_t mode_;
};

}  // namespace tarnex_sys
