#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnex/args/grammar.h"

namespace tarnex_args {

// The values given to (or defaulted for) one command of the parsed chain. Every value has
// already been checked against its kind, so reading cannot fail; asking for a name the
// command does not declare yields "absent".
class CommandMatch {
 public:
  explicit CommandMatch(std::string word) : word_(std::move(word)) {}

  const std::string& word() const { return word_; }

  std::optional<std::string> text(const std::string& name) const;
  std::optional<std::uint64_t> number(const std::string& name) const;
  bool flag(const std::string& name) const;
  // Positional values by value name, in the order given.
  std::vector<std::string> positionals(const std::string& value_name) const;
  std::optional<std::string> positional(const std::string& value_name) const;

  void set_text(const std::string& name, std::string value) { texts_[name] = std::move(value); }
  void set_number(const std::string& name, std::uint64_t value) { numbers_[name] = value; }
  void set_flag(const std::string& name) { flags_[name] = true; }
  void add_positional(const std::string& value_name, std::string value) {
    positionals_[value_name].push_back(std::move(value));
  }

 private:
  std::string word_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::uint64_t> numbers_;
  std::map<std::string, bool> flags_;
  std::map<std::string, std::vector<std::string>> positionals_;
};

// The chain of commands from the root to the leaf that was reached, with canonical words
// (an alias is reported as the word it stands for).
struct Matches {
  std::vector<CommandMatch> chain;
};

enum class Stream { Out, Err };

// The parser's own answer: help, version or a usage error, with the text to write (it ends
// with a line feed), the stream to write it to and the exit status.
struct Exit {
  int code = 0;
  Stream stream = Stream::Out;
  std::string text;
};

using ParseOutcome = std::variant<Matches, Exit>;

// Parses `args` (without the program name) against the grammar rooted at `root`.
ParseOutcome parse(const CommandSpec& root, std::span<const std::string> args);

enum class HelpForm { Short, Long };

// Help text of the command reached by `path` (words after the root, canonical or alias).
// The path must exist in the grammar.
std::string render_help(const CommandSpec& root, std::span<const std::string> path, HelpForm form);

// Usage line (without the "Usage: " prefix) of the command reached by `path`.
std::string render_usage(const CommandSpec& root, std::span<const std::string> path);

}  // namespace tarnex_args
