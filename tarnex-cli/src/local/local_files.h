#pragma once

#include <filesystem>
#include <string>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"

namespace tarnex_cli {

// The whole file as UTF-8 text: an OS failure is Io with the system's text, and bytes that are
// not UTF-8 are Io "stream did not contain valid UTF-8".
tarnex::Result<std::string, CliError> read_utf8_file(const std::filesystem::path& path);

}  // namespace tarnex_cli
