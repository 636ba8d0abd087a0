#pragma once

#include <string>
#include <string_view>
#include <vector>

// Helpers of the `logs` command.
namespace tarnex_cli {

// The journald query for a unit, printed for the operator and never run.
struct JournaldCommand {
  std::string program;
  std::vector<std::string> args;

  static JournaldCommand for_unit(std::string unit);
  // "journalctl -u {unit} --no-pager -n 50"
  std::string display() const;
};

// True for a non-empty target made only of ASCII letters, digits, "-", ".", "_" and "@".
bool is_journald_unit_name(std::string_view target);

// Secrets redacted; a result above 4096 bytes is cut at the last character boundary at or
// before 4096 bytes and marked "...[truncated]".
std::string redact_and_truncate_log_line(std::string_view line);

// Lines ending at "\n" with a "\r" before it dropped; a last line without an end counts.
std::vector<std::string_view> split_log_lines(std::string_view text);

}  // namespace tarnex_cli
