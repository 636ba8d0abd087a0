#pragma once

#include "tarnex/args/grammar.h"

namespace tarnex_cli {

inline constexpr const char* kProgramName = "corvath";
inline constexpr const char* kVersion = "0.1.10";

// The whole command-line grammar of corvath, with its help texts. Built once.
const tarnex_args::CommandSpec& command_grammar();

}  // namespace tarnex_cli
