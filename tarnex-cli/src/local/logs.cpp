#include "tarnex/cli/local/logs.h"

#include "tarnex/base/text.h"

#include <chrono>
#include <thread>

#include "local_files.h"
#include "tarnex/cli/local_commands.h"
#include "tarnex/core/redaction.h"

namespace tarnex_cli {

namespace {

constexpr std::size_t kMaxLogLineBytes = 4096;
constexpr std::size_t kTailLines = 50;
constexpr std::chrono::milliseconds kFollowPeriod{100};

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void print_lines(std::string_view text, std::size_t skip, std::ostream& out) {
  const auto lines = split_log_lines(text);
  for (std::size_t i = skip; i < lines.size(); ++i) out << redact_and_truncate_log_line(lines[i]) << '\n';
  out.flush();
}

// Re-reads the whole file every 100 ms and prints what was added since the last reading. A
// file that got shorter was truncated or replaced: it is printed again from its start.
tarnex::Result<void, CliError> follow(const std::string& path, std::size_t remembered,
                                      const std::optional<std::uint64_t>& max_seconds, std::ostream& out) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (max_seconds.has_value()) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      if (static_cast<std::uint64_t>(elapsed.count()) >= *max_seconds) return {};
    }
    const std::string text = TARNEX_TRY(read_utf8_file(path));
    std::size_t start = text.size() < remembered ? 0 : remembered;
    // A replaced file can put the old length inside a character: start at the next one.
    while (start < text.size() && is_continuation_byte(text[start])) ++start;
    if (text.size() > start) {
      print_lines(std::string_view(text).substr(start), 0, out);
      remembered = text.size();
    } else {
      remembered = start;
    }
    std::this_thread::sleep_for(kFollowPeriod);
  }
}

}  // namespace

JournaldCommand JournaldCommand::for_unit(std::string unit) {
  return JournaldCommand{"journalctl", {"-u", std::move(unit), "--no-pager", "-n", "50"}};
}

std::string JournaldCommand::display() const {
  std::string text = program;
  for (const auto& arg : args) text += " " + arg;
  return text;
}

bool is_journald_unit_name(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

std::string redact_and_truncate_log_line(std::string_view line) {
  std::string redacted = tarnex_core::redaction::redact_secret(line);
  if (redacted.size() <= kMaxLogLineBytes) return redacted;
  std::size_t cut = kMaxLogLineBytes;
  while (cut > 0 && is_continuation_byte(redacted[cut])) --cut;
  redacted.resize(cut);
  return redacted + "...[truncated]";
}

std::vector<std::string_view> split_log_lines(std::string_view text) {
  return tarnex_base::text::split_lines(text);
}

tarnex::Result<void, CliError> execute_logs(const LogsCommand& command, std::ostream& out, std::ostream&) {
  if (!command.file.has_value()) {
    out << "log target=" << command.target.value_or("local") << '\n';
    if (command.target.has_value() && is_journald_unit_name(*command.target)) {
      out << "journald command: " << JournaldCommand::for_unit(*command.target).display() << '\n';
    } else {
      out << "no log file provided\n";
    }
    out.flush();
    return {};
  }
  const std::string text = TARNEX_TRY(read_utf8_file(*command.file));
  const auto lines = split_log_lines(text);
  print_lines(text, lines.size() > kTailLines ? lines.size() - kTailLines : 0, out);
  if (!command.follow) return {};
  return follow(*command.file, text.size(), command.max_duration_seconds, out);
}

}  // namespace tarnex_cli
