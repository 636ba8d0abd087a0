#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "render.h"

namespace tarnex_args::detail {
namespace {

constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

struct Row {
  std::string left;
  std::string right;
};

// Two-space indent, left column padded to the widest entry, two blanks before the text.
// A row without text carries no trailing blanks.
void append_rows(std::string& out, const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.left.size());
  for (const Row& row : rows) {
    out += "  ";
    out += row.left;
    if (!row.right.empty()) {
      out.append(width - row.left.size() + 2, ' ');
      out += row.right;
    }
    out += '\n';
  }
}

std::string option_text(const OptionSpec& option) {
  std::string text = option.help;
  auto add = [&text](const std::string& piece) {
    if (!text.empty()) text += ' ';
    text += piece;
  };
  if (option.default_value && !option.default_value->empty()) {
    add("[default: " + *option.default_value + "]");
  }
  if (!option.choices.empty()) {
    std::string list;
    for (const std::string& choice : option.choices) {
      if (!list.empty()) list += ", ";
      list += choice;
    }
    add("[possible values: " + list + "]");
  }
  return text;
}

std::vector<Row> command_rows(const CommandSpec& command) {
  std::vector<Row> rows;
  for (const CommandSpec& sub : command.subcommands) {
    std::string text = sub.about;
    if (sub.alias) {
      if (!text.empty()) text += ' ';
      text += "[alias: " + *sub.alias + "]";
    }
    rows.push_back({sub.word, std::move(text)});
  }
  rows.push_back({"help", kHelpCommandAbout});
  return rows;
}

std::vector<Row> option_rows(const CommandSpec& command) {
  std::vector<Row> rows;
  for (const OptionSpec& option : command.options) {
    rows.push_back({"    " + option_display(option), option_text(option)});
  }
  rows.push_back({"-h, --help", "Print help"});
  if (command.version) rows.push_back({"-V, --version", "Print version"});
  return rows;
}

}  // namespace

std::string option_display(const OptionSpec& option) {
  if (option.kind == ValueKind::Flag) return "--" + option.name;
  return "--" + option.name + " <" + option.value_name + ">";
}

std::string positional_display(const PositionalSpec& positional) {
  const bool required = positional.presence == Presence::Required;
  std::string text = required ? "<" + positional.value_name + ">" : "[" + positional.value_name + "]";
  if (positional.arity == Arity::Many) text += "...";
  return text;
}

std::string usage_for(Chain chain) {
  const CommandSpec& command = *chain.back();
  if (command.usage) return *command.usage;
  std::string usage;
  for (const CommandSpec* link : chain) {
    if (!usage.empty()) usage += ' ';
    usage += link->word;
  }
  bool has_optional = false;
  std::string required;
  for (const OptionSpec& option : command.options) {
    if (option.presence == Presence::Required) {
      required += ' ' + option_display(option);
    } else {
      has_optional = true;
    }
  }
  if (has_optional) usage += " [OPTIONS]";
  usage += required;
  for (const PositionalSpec& positional : command.positionals) {
    usage += ' ' + positional_display(positional);
  }
  if (!command.subcommands.empty()) usage += " <COMMAND>";
  return usage;
}

std::string help_for(Chain chain, HelpForm form) {
  const CommandSpec& command = *chain.back();
  std::string out;
  const std::string& description =
      form == HelpForm::Long && !command.long_about.empty() ? command.long_about : command.about;
  if (!description.empty()) out += description + "\n\n";
  out += "Usage: " + usage_for(chain) + "\n";
  if (!command.subcommands.empty()) {
    out += "\nCommands:\n";
    append_rows(out, command_rows(command));
  }
  if (!command.positionals.empty()) {
    std::vector<Row> rows;
    for (const PositionalSpec& positional : command.positionals) {
      rows.push_back({positional_display(positional), ""});
    }
    out += "\nArguments:\n";
    append_rows(out, rows);
  }
  out += "\nOptions:\n";
  append_rows(out, option_rows(command));
  if (!command.examples.empty()) out += "\n" + command.examples + "\n";
  return out;
}

}  // namespace tarnex_args::detail
