#pragma once

#include <optional>
#include <string>
#include <vector>

// A command-line grammar as plain data: a tree of commands, each with its long options and
// positional arguments. The parser and the help renderer both read this one table, so what is
// accepted and what is documented cannot drift apart.
namespace tarnex_args {

enum class ValueKind {
  Text,    // valid UTF-8, may be empty
  Path,    // any bytes, never empty
  Flag,    // no value; present or not
  U16,     // decimal, 0..=65535
  U32,     // decimal, 0..=4294967295
  U64,     // decimal, 0..=18446744073709551615
  Choice,  // one of `choices`, compared exactly
};

enum class Presence { Optional, Required };
enum class Arity { One, Many };

struct OptionSpec {
  std::string name{};        // long name without the leading "--"
  std::string value_name{};  // shown as <VALUE_NAME>; empty for flags
  ValueKind kind = ValueKind::Text;
  Presence presence = Presence::Optional;
  std::optional<std::string> default_value{};
  std::string help{};
  std::vector<std::string> choices{};
};

struct PositionalSpec {
  std::string value_name{};
  ValueKind kind = ValueKind::Text;
  Presence presence = Presence::Optional;
  Arity arity = Arity::One;
};

struct CommandSpec {
  std::string word{};
  std::optional<std::string> alias{};
  std::string about{};       // one line, shown by -h and in the parent's command list
  std::string long_about{};  // shown by --help in place of `about` when not empty
  std::string examples{};    // shown after the options by both -h and --help
  std::optional<std::string> usage{};  // replaces the generated usage line
  std::optional<std::string> version{};  // enables -V/--version on this command (the root)
  std::vector<OptionSpec> options{};
  std::vector<PositionalSpec> positionals{};
  std::vector<CommandSpec> subcommands{};
};

}  // namespace tarnex_args
