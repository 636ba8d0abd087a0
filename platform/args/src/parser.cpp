#include "tarnex/args/parser.h"

#include <limits>
#include <string_view>

#include "render.h"
#include "tarnex/base/text.h"

namespace tarnex_args {

std::optional<std::string> CommandMatch::text(const std::string& name) const {
  auto found = texts_.find(name);
  if (found == texts_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint64_t> CommandMatch::number(const std::string& name) const {
  auto found = numbers_.find(name);
  if (found == numbers_.end()) return std::nullopt;
  return found->second;
}

bool CommandMatch::flag(const std::string& name) const { return flags_.count(name) != 0; }

std::vector<std::string> CommandMatch::positionals(const std::string& value_name) const {
  auto found = positionals_.find(value_name);
  if (found == positionals_.end()) return {};
  return found->second;
}

std::optional<std::string> CommandMatch::positional(const std::string& value_name) const {
  auto found = positionals_.find(value_name);
  if (found == positionals_.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

namespace {

using detail::Chain;

// One appearance of an option on the command line, checked only after the whole line was
// walked, so that a later -h still wins over a bad value.
struct Occurrence {
  std::optional<std::string> value;  // absent: no value followed the option
  bool had_inline_value = false;     // "--name=value"
};

struct Level {
  const CommandSpec* spec;
  std::vector<std::vector<Occurrence>> occurrences;  // per option, in declaration order
  std::vector<std::string> positional_words;
  std::size_t words_seen = 0;  // words after this command's own word
};

bool is_option_word(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

std::string display(std::string_view raw) { return tarnex_base::text::repair_utf8(raw); }

std::vector<const CommandSpec*> specs_of(const std::vector<Level>& levels) {
  std::vector<const CommandSpec*> chain;
  for (const Level& level : levels) chain.push_back(level.spec);
  return chain;
}

Exit usage_error(Chain chain, const std::string& message) {
  return Exit{2, Stream::Err, "error: " + message + "\n\nUsage: " + detail::usage_for(chain) + "\n"};
}

const CommandSpec* find_subcommand(const CommandSpec& command, std::string_view word) {
  for (const CommandSpec& sub : command.subcommands) {
    if (sub.word == word || (sub.alias && *sub.alias == word)) return &sub;
  }
  return nullptr;
}

std::optional<std::uint64_t> max_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::U16: return std::numeric_limits<std::uint16_t>::max();
    case ValueKind::U32: return std::numeric_limits<std::uint32_t>::max();
    case ValueKind::U64: return std::numeric_limits<std::uint64_t>::max();
    case ValueKind::Text:
    case ValueKind::Path:
    case ValueKind::Flag:
    case ValueKind::Choice: return std::nullopt;
  }
  return std::nullopt;
}

// Decimal digits only: no sign, no blanks, no base prefixes.
std::optional<std::string> parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return "cannot parse a number from an empty value";
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("not a decimal number");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return "number out of range (at most " + std::to_string(max) + ")";
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

// Checks one value against its kind and stores it. Returns the reason on refusal.
std::optional<std::string> store_value(CommandMatch& match, const std::string& key, ValueKind kind,
                                       const std::vector<std::string>& choices, const std::string& value) {
  if (auto max = max_of(kind)) {
    std::uint64_t number = 0;
    if (auto reason = parse_decimal(value, *max, number)) return reason;
    match.set_number(key, number);
    return std::nullopt;
  }
  switch (kind) {
    case ValueKind::Path:
      if (value.empty()) return std::string("a path must not be empty");
      break;
    case ValueKind::Text:
      if (!tarnex_base::text::is_valid_utf8(value)) return std::string("the value is not valid UTF-8");
      break;
    case ValueKind::Choice: {
      bool known = false;
      for (const std::string& choice : choices) known = known || choice == value;
      if (!known) {
        std::string list;
        for (const std::string& choice : choices) list += (list.empty() ? "" : ", ") + choice;
        return "[possible values: " + list + "]";
      }
      break;
    }
    case ValueKind::Flag:
    case ValueKind::U16:
    case ValueKind::U32:
    case ValueKind::U64: break;
  }
  match.set_text(key, value);
  return std::nullopt;
}

std::string invalid_value(const std::string& value, const std::string& what, const std::string& reason) {
  return "invalid value '" + display(value) + "' for '" + what + "': " + reason;
}

// Value checks of one command, in declaration order: repetition, missing or surplus value,
// conversion, then required arguments. Defaults are filled in on the way.
std::optional<std::string> finish_level(const Level& level, CommandMatch& match) {
  const CommandSpec& spec = *level.spec;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < spec.options.size(); ++i) {
    const OptionSpec& option = spec.options[i];
    const std::vector<Occurrence>& seen = level.occurrences[i];
    const std::string shown = detail::option_display(option);
    if (seen.size() > 1) return "the argument '" + shown + "' cannot be used more than once";
    if (seen.empty()) {
      if (option.presence == Presence::Required) missing.push_back(shown);
      if (option.default_value) {
        if (auto reason = store_value(match, option.name, option.kind, option.choices, *option.default_value)) {
          return invalid_value(*option.default_value, shown, *reason);
        }
      }
      continue;
    }
    const Occurrence& occurrence = seen.front();
    if (option.kind == ValueKind::Flag) {
      if (occurrence.had_inline_value) return "flag '" + shown + "' takes no value";
      match.set_flag(option.name);
      continue;
    }
    if (!occurrence.value) return "a value is required for '" + shown + "' but none was supplied";
    if (auto reason = store_value(match, option.name, option.kind, option.choices, *occurrence.value)) {
      return invalid_value(*occurrence.value, shown, *reason);
    }
  }
  std::size_t slot = 0;
  for (const std::string& word : level.positional_words) {
    const PositionalSpec& positional = spec.positionals[slot];
    CommandMatch scratch(spec.word);
    if (auto reason = store_value(scratch, positional.value_name, positional.kind, {}, word)) {
      return invalid_value(word, detail::positional_display(positional), *reason);
    }
    match.add_positional(positional.value_name, word);
    if (positional.arity == Arity::One) ++slot;
  }
  for (const PositionalSpec& positional : spec.positionals) {
    if (positional.presence == Presence::Required && match.positionals(positional.value_name).empty()) {
      missing.push_back(detail::positional_display(positional));
    }
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& item : missing) list += (list.empty() ? "" : ", ") + item;
    return "the following required arguments were not provided: " + list;
  }
  return std::nullopt;
}

class Walker {
 public:
  Walker(const CommandSpec& root, std::span<const std::string> args) : args_(args) {
    levels_.push_back(make_level(root));
  }

  ParseOutcome run();

 private:
  static Level make_level(const CommandSpec& spec) {
    return Level{&spec, std::vector<std::vector<Occurrence>>(spec.options.size()), {}, 0};
  }
  Level& current() { return levels_.back(); }
  Exit error(const std::string& message) { return usage_error(specs_of(levels_), message); }

  std::optional<Exit> take_option(const std::string& word);
  std::optional<Exit> take_word(const std::string& word);
  Exit help_words();
  ParseOutcome finish();

  std::span<const std::string> args_;
  std::size_t next_ = 0;
  bool positional_only_ = false;
  std::vector<Level> levels_;
};

std::optional<Exit> Walker::take_option(const std::string& word) {
  const auto chain = specs_of(levels_);
  if (word == "-h") return Exit{0, Stream::Out, detail::help_for(chain, HelpForm::Short)};
  if (word == "--help") return Exit{0, Stream::Out, detail::help_for(chain, HelpForm::Long)};
  const CommandSpec& spec = *current().spec;
  if (spec.version && (word == "-V" || word == "--version")) {
    return Exit{0, Stream::Out, spec.word + " " + *spec.version + "\n"};
  }
  if (word.rfind("--", 0) != 0) return error("unexpected argument '" + display(word) + "'");
  const std::size_t equals = word.find('=');
  const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  for (std::size_t i = 0; i < spec.options.size(); ++i) {
    const OptionSpec& option = spec.options[i];
    if (option.name != name) continue;
    Occurrence occurrence;
    if (equals != std::string::npos) {
      occurrence.had_inline_value = true;
      occurrence.value = word.substr(equals + 1);
    } else if (option.kind != ValueKind::Flag && next_ < args_.size() && !is_option_word(args_[next_])) {
      occurrence.value = args_[next_++];
      ++current().words_seen;
    }
    current().occurrences[i].push_back(std::move(occurrence));
    return std::nullopt;
  }
  return error("unexpected argument '" + display(word) + "'");
}

std::optional<Exit> Walker::take_word(const std::string& word) {
  Level& level = current();
  const CommandSpec& spec = *level.spec;
  if (!spec.subcommands.empty()) {
    if (positional_only_) return error("unexpected argument '" + display(word) + "'");
    if (word == "help") return help_words();
    const CommandSpec* sub = find_subcommand(spec, word);
    if (sub == nullptr) return error("unrecognized subcommand '" + display(word) + "'");
    levels_.push_back(make_level(*sub));
    return std::nullopt;
  }
  std::size_t filled = 0;
  for (const PositionalSpec& positional : spec.positionals) {
    if (positional.arity == Arity::Many) {
      filled = std::numeric_limits<std::size_t>::max();
      break;
    }
    ++filled;
  }
  if (filled != std::numeric_limits<std::size_t>::max() && level.positional_words.size() >= filled) {
    return error("unexpected argument '" + display(word) + "'");
  }
  level.positional_words.push_back(word);
  return std::nullopt;
}

// "help" followed by subcommand words names the command whose help is wanted.
Exit Walker::help_words() {
  std::vector<const CommandSpec*> chain = specs_of(levels_);
  HelpForm form = HelpForm::Long;
  while (next_ < args_.size()) {
    const std::string& word = args_[next_++];
    if (word == "-h" || word == "--help") {
      if (word == "-h") form = HelpForm::Short;
      continue;
    }
    const CommandSpec* sub = find_subcommand(*chain.back(), word);
    if (sub == nullptr) {
      return usage_error(chain, "unrecognized subcommand '" + display(word) + "'");
    }
    chain.push_back(sub);
  }
  return Exit{0, Stream::Out, detail::help_for(chain, form)};
}

ParseOutcome Walker::run() {
  if (args_.empty()) return Exit{2, Stream::Err, detail::help_for(specs_of(levels_), HelpForm::Long)};
  while (next_ < args_.size()) {
    const std::string& word = args_[next_++];
    ++current().words_seen;
    std::optional<Exit> answer;
    if (!positional_only_ && word == "--") {
      positional_only_ = true;
    } else if (!positional_only_ && is_option_word(word)) {
      answer = take_option(word);
    } else {
      answer = take_word(word);
    }
    if (answer) return *std::move(answer);
  }
  return finish();
}

ParseOutcome Walker::finish() {
  const Level& last = current();
  if (!last.spec->subcommands.empty() && last.words_seen == 0) {
    return Exit{2, Stream::Err, detail::help_for(specs_of(levels_), HelpForm::Long)};
  }
  Matches matches;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    matches.chain.emplace_back(levels_[i].spec->word);
    if (auto message = finish_level(levels_[i], matches.chain.back())) {
      std::vector<const CommandSpec*> chain = specs_of(levels_);
      chain.resize(i + 1);
      return usage_error(chain, *message);
    }
  }
  if (!last.spec->subcommands.empty()) return error("a subcommand is required");
  return matches;
}

}  // namespace

ParseOutcome parse(const CommandSpec& root, std::span<const std::string> args) {
  return Walker(root, args).run();
}

namespace {

std::vector<const CommandSpec*> resolve(const CommandSpec& root, std::span<const std::string> path) {
  std::vector<const CommandSpec*> chain{&root};
  for (const std::string& word : path) {
    const CommandSpec* sub = find_subcommand(*chain.back(), word);
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return chain;
}

}  // namespace

std::string render_help(const CommandSpec& root, std::span<const std::string> path, HelpForm form) {
  return detail::help_for(resolve(root, path), form);
}

std::string render_usage(const CommandSpec& root, std::span<const std::string> path) {
  return detail::usage_for(resolve(root, path));
}

}  // namespace tarnex_args
