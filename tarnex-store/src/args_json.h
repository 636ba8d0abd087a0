#pragma once

// Reading and writing of the stored argument list, a JSON array of strings.

#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"

namespace tarnex_store::detail {

// The whole text must be one JSON array of strings; white space around it is allowed. The
// error names the problem and its line and column (both counted from 1, columns in
// characters).
tarnex::Result<std::vector<std::string>, std::string> read_string_array(std::string_view text);

// Compact form: ["a","b"], with the escapes JSON requires.
std::string write_string_array(const std::vector<std::string>& items);

}  // namespace tarnex_store::detail
