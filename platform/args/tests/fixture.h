#pragma once

#include "tarnex/args/grammar.h"

namespace tarnex_args::testing {

// A small grammar with one of each shape: a group with an aliased leaf, a leaf with a
// trailing word list, a leaf with a required positional, and a root-only choice option.
inline CommandSpec fixture_grammar() {
  using enum ValueKind;
  CommandSpec get{.word = "get", .positionals = {{.value_name = "KEY", .presence = Presence::Required}}};
  CommandSpec set{.word = "set",
                  .alias = "put",
                  .about = "Store a value",
                  .long_about = "Store a value.\n\nThe long form.",
                  .examples = "Examples:\n  tool store set --port 1",
                  .options = {{.name = "port", .value_name = "PORT", .kind = U16, .default_value = "7700",
                               .help = "Port to use"},
                              {.name = "name", .value_name = "NAME", .presence = Presence::Required},
                              {.name = "dir", .value_name = "DIR", .kind = Path, .default_value = ".data"},
                              {.name = "count", .value_name = "COUNT", .kind = U32},
                              {.name = "age", .value_name = "AGE", .kind = U64},
                              {.name = "once", .kind = Flag, .help = "Only once"}}};
  CommandSpec store{.word = "store", .subcommands = {get, set}};
  CommandSpec exec{.word = "exec",
                   .options = {{.name = "yes", .kind = Flag}, {.name = "label", .value_name = "LABEL"}},
                   .positionals = {{.value_name = "WORDS", .arity = Arity::Many}}};
  CommandSpec show{.word = "show", .positionals = {{.value_name = "WHAT"}}};
  return CommandSpec{
      .word = "tool",
      .about = "A tool",
      .usage = "tool [--mode <MODE>] <COMMAND>",
      .version = "1.2.3",
      .options = {{.name = "mode", .value_name = "MODE", .kind = Choice, .default_value = "fast",
                   .choices = {"fast", "slow-ish", "slow"}}},
      .subcommands = {store, exec, show}};
}

}  // namespace tarnex_args::testing
