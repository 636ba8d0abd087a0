#pragma once

#include "tarnex/args/grammar.h"
#include "tarnex/cli/version.h"

namespace tarnex_cli {

inline constexpr const char* kProgramName = "corvath";
inline constexpr const char* kVersion = CORVATH_VERSION;

// The whole command-line grammar of corvath, with its help texts. Built once.
const tarnex_args::CommandSpec& command_grammar();

}  // namespace tarnex_cli
