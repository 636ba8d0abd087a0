#include "tarnex/cli/local/logs.h"

#include <chrono>
#include <cstdint>

#include "tarnex/base/text.h"
#include "tarnex/cli/local_commands.h"
#include "tarnex/core/redaction.h"
#include "tarnex/sys/files.h"

namespace tarnex_cli {

namespace {

constexpr std::size_t kMaxLogLineBytes = 4096;
constexpr std::size_t kTailLines = 50;
constexpr std::chrono::milliseconds kFollowPeriod{100};
// Reading forward to check the text and backward to find the tail goes in blocks, so that memory
// stays bounded by a block plus the lines that are printed, whatever the file's size.
constexpr std::size_t kForwardBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kBackwardBlockBytes = std::size_t{64} << 10;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

CliError io_error(const tarnex_sys::SysError& error) { return CliError::io(error.code()); }
CliError not_utf8() { return CliError::io("stream did not contain valid UTF-8"); }

void print_lines(std::string_view text, std::ostream& out) {
  for (const std::string_view line : split_log_lines(text)) out << redact_and_truncate_log_line(line) << '\n';
  out.flush();
}

// Checks a stream block by block; the bytes of a character that a block end cuts wait for the
// next block.
class Utf8Stream {
 public:
  bool feed(std::string_view block) {
    using tarnex_base::text::utf8_incomplete_suffix;
    if (!pending_.empty()) {
      while (!block.empty() && utf8_incomplete_suffix(pending_) == pending_.size()) {
        pending_.push_back(block.front());
        block.remove_prefix(1);
      }
      if (utf8_incomplete_suffix(pending_) == pending_.size()) return true;
      if (!tarnex_base::text::is_valid_utf8(pending_)) return false;
      pending_.clear();
    }
    const std::size_t held = utf8_incomplete_suffix(block);
    if (!tarnex_base::text::is_valid_utf8(block.substr(0, block.size() - held))) return false;
    pending_.assign(block.substr(block.size() - held));
    return true;
  }
  bool finish() const { return pending_.empty(); }

 private:
  std::string pending_;
};

// Reads the file to its end, checking that it is UTF-8, and gives the length read.
tarnex::Result<std::uint64_t, CliError> check_utf8_to_end(const tarnex_sys::UniqueFd& fd, const std::string& path) {
  Utf8Stream stream;
  std::uint64_t size = 0;
  for (;;) {
    const std::string block =
        TARNEX_TRY_MAP(tarnex_sys::read_at(fd, size, kForwardBlockBytes, path), io_error);
    if (block.empty()) break;
    if (!stream.feed(block)) return tarnex::Err(not_utf8());
    size += block.size();
  }
  if (!stream.finish()) return tarnex::Err(not_utf8());
  return size;
}

// The offset where the last kTailLines lines of the first `size` bytes begin, found by reading
// backward. A final line feed ends the last line and starts no new one.
tarnex::Result<std::uint64_t, CliError> tail_start(const tarnex_sys::UniqueFd& fd, std::uint64_t size,
                                                   const std::string& path) {
  std::uint64_t scan_end = size;
  if (size > 0) {
    const std::string last = TARNEX_TRY_MAP(tarnex_sys::read_at(fd, size - 1, 1, path), io_error);
    if (last == "\n") --scan_end;
  }
  std::size_t line_feeds = 0;
  while (scan_end > 0) {
    const std::uint64_t block_start = scan_end > kBackwardBlockBytes ? scan_end - kBackwardBlockBytes : 0;
    const std::string block = TARNEX_TRY_MAP(
        tarnex_sys::read_at(fd, block_start, static_cast<std::size_t>(scan_end - block_start), path), io_error);
    for (std::size_t i = block.size(); i > 0; --i) {
      if (block[i - 1] == '\n' && ++line_feeds == kTailLines) return block_start + i;
    }
    scan_end = block_start;
  }
  return 0;
}

struct FollowTime {
  const tarnex_sys::Clock& clock;
  tarnex_sys::Sleeper& sleeper;
};

bool follow_time_is_up(const std::optional<std::uint64_t>& max_seconds, std::chrono::steady_clock::time_point started,
                       const tarnex_sys::Clock& clock) {
  if (!max_seconds.has_value()) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - started);
  return static_cast<std::uint64_t>(elapsed.count()) >= *max_seconds;
}

// Every 100 ms, prints what was added to the file since the last reading, reading only that.
// The path is opened again each time, so a file that is replaced is followed; a file that got
// shorter was truncated or replaced and is printed again from its start. A failed write to `out`
// ends the loop: the caller reports it.
tarnex::Result<void, CliError> follow(const std::string& path, std::uint64_t remembered,
                                      const std::optional<std::uint64_t>& max_seconds, std::ostream& out,
                                      FollowTime time) {
  const auto started = time.clock.steady_now();
  while (!follow_time_is_up(max_seconds, started, time.clock) && out.good()) {
    const tarnex_sys::UniqueFd fd = TARNEX_TRY_MAP(tarnex_sys::open_read(path), io_error);
    const std::uint64_t size = TARNEX_TRY_MAP(tarnex_sys::file_size(fd, path), io_error);
    const std::uint64_t start = size < remembered ? 0 : remembered;
    if (size > start) {
      const std::string added =
          TARNEX_TRY_MAP(tarnex_sys::read_at(fd, start, static_cast<std::size_t>(size - start), path), io_error);
      // A replaced file can put the old length inside a character: start at the next one.
      std::size_t skip = 0;
      while (skip < added.size() && is_continuation_byte(added[skip])) ++skip;
      const std::string_view fresh = std::string_view(added).substr(skip);
      if (!tarnex_base::text::is_valid_utf8(fresh)) return tarnex::Err(not_utf8());
      if (!fresh.empty()) print_lines(fresh, out);
      remembered = start + added.size();
    } else {
      remembered = start;
    }
    time.sleeper.sleep_for(kFollowPeriod);
  }
  return {};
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

tarnex::Result<void, CliError> execute_logs(const LogsCommand& command, std::ostream& out, std::ostream& err) {
  return execute_logs(command, out, err, tarnex_sys::system_clock(), tarnex_sys::real_sleeper());
}

tarnex::Result<void, CliError> execute_logs(const LogsCommand& command, std::ostream& out, std::ostream&,
                                            const tarnex_sys::Clock& clock, tarnex_sys::Sleeper& sleeper) {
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
  const std::string& path = *command.file;
  std::uint64_t size = 0;
  {
    const tarnex_sys::UniqueFd fd = TARNEX_TRY_MAP(tarnex_sys::open_read(path), io_error);
    size = TARNEX_TRY(check_utf8_to_end(fd, path));
    const std::uint64_t start = TARNEX_TRY(tail_start(fd, size, path));
    const std::string tail =
        TARNEX_TRY_MAP(tarnex_sys::read_at(fd, start, static_cast<std::size_t>(size - start), path), io_error);
    print_lines(tail, out);
  }
  if (!command.follow) return {};
  return follow(path, size, command.max_duration_seconds, out, FollowTime{clock, sleeper});
}

}  // namespace tarnex_cli
