#include "os_error.h"

#include <cstring>

namespace tarnex_runner {

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not point into the buffer.
  return ::strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace tarnex_runner
