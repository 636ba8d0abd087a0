#pragma once

#include <span>
#include <string>

#include "tarnex/args/grammar.h"
#include "tarnex/args/parser.h"

namespace tarnex_args::detail {

// A chain runs from the root command to the command concerned.
using Chain = std::span<const CommandSpec* const>;

std::string usage_for(Chain chain);
std::string help_for(Chain chain, HelpForm form);
// "--name <VALUE_NAME>" or "--name" for a flag.
std::string option_display(const OptionSpec& option);
std::string positional_display(const PositionalSpec& positional);

}  // namespace tarnex_args::detail
