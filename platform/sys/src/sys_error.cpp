#include "tarnex/sys/sys_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnex_sys {

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not point into the buffer.
  return ::strerror_r(errnum, buffer, sizeof buffer);
}

SysError::SysError(Kind kind, int errnum, std::string path, std::uint32_t mode)
    : kind_(kind), errnum_(errnum), os_text_(os_error_text(errnum)), path_(std::move(path)), mode_(mode) {}

SysError SysError::os(int errnum, std::string path) { return SysError(Kind::Os, errnum, std::move(path), 0); }

SysError SysError::group_or_other_access(std::string path, std::uint32_t mode) {
  return SysError(Kind::GroupOrOtherAccess, EACCES, std::move(path), mode);
}

SysError SysError::not_regular_file(std::string path) {
  return SysError(Kind::NotRegularFile, EINVAL, std::move(path), 0);
}

std::string SysError::message() const {
  switch (kind_) {
    case Kind::Os:
      return path_.empty() ? os_text_ : path_ + ": " + os_text_;
    case Kind::GroupOrOtherAccess: {
      char octal[16];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode_ & 07777));
      return path_ + ": permission bits " + octal + " give group or other access";
    }
    case Kind::NotRegularFile:
      return path_ + ": not a regular file";
  }
  return os_text_;
}

}  // namespace tarnex_sys
