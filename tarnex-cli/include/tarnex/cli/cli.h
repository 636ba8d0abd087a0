#pragma once

#include <span>
#include <string>
#include <variant>

#include "tarnex/args/parser.h"
#include "tarnex/cli/commands.h"
#include "tarnex/core/logging.h"

namespace tarnex_cli {

using tarnex_core::logging::LogProfile;

// A successfully parsed command line.
struct Cli {
  LogProfile log_profile = LogProfile::Product;
  Command command;
};

// Parses the words after the program name against the grammar. The alternative is the
// parser's own answer (help, version or a usage error), to be written as it stands.
std::variant<Cli, tarnex_args::Exit> parse_cli(std::span<const std::string> args);

}  // namespace tarnex_cli
