#pragma once

#include <filesystem>
#include <string>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"

namespace tarnex_cli {

// The whole content of a file; an operating-system failure is CliError::Io with its text.
tarnex::Result<std::string, CliError> read_whole_file(const std::filesystem::path& path);

}  // namespace tarnex_cli
