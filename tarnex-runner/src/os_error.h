#pragma once

#include <string>

namespace tarnex_runner {

// The operating system's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int errnum);

}  // namespace tarnex_runner
