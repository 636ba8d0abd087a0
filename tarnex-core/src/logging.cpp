#include "tarnex/core/logging.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tarnex/base/text.h"
#include "tarnex/sys/files.h"

namespace tarnex_core::logging {
namespace {

struct ProfileEntry {
  LogProfile profile;
  std::string_view name;
  Level level;
};

constexpr std::array<ProfileEntry, 3> kProfiles = {{
    {LogProfile::Product, "product", Level::Info},
    {LogProfile::FieldDebug, "field-debug", Level::Debug},
    {LogProfile::Development, "development", Level::Trace},
}};

struct LevelStyle {
  std::string_view column;  // right-aligned in five characters
  std::string_view colour;
};

LevelStyle level_style(Level level) {
  switch (level) {
    case Level::Trace:
      return {"TRACE", "\x1b[35m"};
    case Level::Debug:
      return {"DEBUG", "\x1b[34m"};
    case Level::Info:
      return {" INFO", "\x1b[32m"};
    case Level::Warn:
      return {" WARN", "\x1b[33m"};
    case Level::Error:
      return {"ERROR", "\x1b[31m"};
  }
  return {"?????", ""};
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[c & 0xf]);
    c >>= 4;
  } while (c != 0);
  out.append("\\u{").append(digits).push_back('}');
}

// Printable characters pass unchanged; line breaks, escape sequences and the other control
// characters are written as \n, \r, \t or \u{..}, and malformed UTF-8 as U+FFFD.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = tarnex_base::text::decode_utf8(text, pos);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (needs_escape(c)) {
      append_hex_escape(out, c);
    } else if (c == tarnex_base::text::kReplacementCharacter && pos - start == 1) {
      tarnex_base::text::append_utf8(out, c);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
}

void append_padded(std::string& out, long value, int width) {
  std::array<char, 32> buffer{};
  const int n = std::snprintf(buffer.data(), buffer.size(), "%0*ld", width, value);
  out.append(buffer.data(), static_cast<std::size_t>(n));
}

struct Subscriber {
  Level max = Level::Info;
  Colour colour = Colour::Off;
  Sink sink;
};

constexpr int kNoSubscriber = -1;

// The subscriber is swapped whole and handed out as a shared snapshot: the lock guards only the
// pointer, so that formatting a line and writing it (which may block on a slow standard error)
// hold up no other thread.
std::mutex g_mutex;
std::shared_ptr<const Subscriber> g_subscriber;  // guarded by g_mutex
std::atomic<int> g_max_level{kNoSubscriber};

// Callers hold g_mutex.
void install(std::shared_ptr<const Subscriber> subscriber) {
  const int level = subscriber ? static_cast<int>(subscriber->max) : kNoSubscriber;
  g_subscriber = std::move(subscriber);
  g_max_level.store(level, std::memory_order_release);
}

std::shared_ptr<const Subscriber> current_subscriber() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_subscriber;
}

void write_stderr(std::string_view line) {
  // Threads write at the same time without a lock: each line goes out in one write(2), which
  // the kernel keeps whole against the other writers' lines (only a signal or a full disk can
  // cut it short, and then the rest follows in a second write).
  // A failing standard error leaves nowhere to report the failure: the line is dropped.
  (void)tarnex_sys::write_all(STDERR_FILENO, line, {});
}

}  // namespace

std::string_view log_profile_name(LogProfile profile) {
  for (const auto& entry : kProfiles)
    if (entry.profile == profile) return entry.name;
  return {};
}

std::optional<LogProfile> parse_log_profile(std::string_view text) {
  for (const auto& entry : kProfiles)
    if (entry.name == text) return entry.profile;
  return std::nullopt;
}

Level max_level(LogProfile profile) {
  for (const auto& entry : kProfiles)
    if (entry.profile == profile) return entry.level;
  return Level::Info;
}

Colour colour_from_no_color(const char* no_color) {
  if (no_color == nullptr) return Colour::On;
  const std::string_view value(no_color);
  if (value.empty() || !tarnex_base::text::is_valid_utf8(value)) return Colour::On;
  return Colour::Off;
}

std::string format_timestamp(tarnex_base::time::TimePoint at) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(at.time_since_epoch());
  const auto day = floor<days>(micros);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss<microseconds> clock{micros - day};
  const int year = static_cast<int>(date.year());
  std::string out;
  out.reserve(27);
  if (year > 9999) out.push_back('+');
  append_padded(out, year, 4);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_padded(out, clock.hours().count(), 2);
  out.push_back(':');
  append_padded(out, clock.minutes().count(), 2);
  out.push_back(':');
  append_padded(out, static_cast<long>(clock.seconds().count()), 2);
  out.push_back('.');
  append_padded(out, static_cast<long>(clock.subseconds().count()), 6);
  out.push_back('Z');
  return out;
}

std::string format_log_line(tarnex_base::time::TimePoint at, Level level, std::string_view target,
                            std::string_view message, std::span<const Field> fields, Colour colour) {
  const bool coloured = colour == Colour::On;
  const LevelStyle style = level_style(level);
  std::string out;
  out.reserve(64 + message.size());
  if (coloured) out.append(kDim);
  out.append(format_timestamp(at));
  if (coloured) out.append(kReset);
  out.push_back(' ');
  if (coloured) out.append(style.colour);
  out.append(style.column);
  if (coloured) out.append(kReset);
  out.push_back(' ');
  if (coloured) out.append(kDim);
  out.append(target).push_back(':');
  if (coloured) out.append(kReset);
  if (!message.empty()) {
    out.push_back(' ');
    append_escaped(out, message);
  }
  for (const Field& field : fields) {
    out.push_back(' ');
    out.append(field.name).push_back('=');
    append_escaped(out, field.value);
  }
  out.push_back('\n');
  return out;
}

std::string format_warning_message(std::string_view message) {
  std::string out("WARNING: ");
  out.append(message);
  return out;
}

void init_logging(LogProfile profile) {
  static std::once_flag once;
  std::call_once(once, [profile] {
    auto subscriber = std::make_shared<const Subscriber>(
        Subscriber{max_level(profile), colour_from_no_color(std::getenv("NO_COLOR")), write_stderr});
    const std::lock_guard<std::mutex> lock(g_mutex);
    install(std::move(subscriber));
  });
}

bool enabled(Level level) {
  const int max = g_max_level.load(std::memory_order_acquire);
  return max != kNoSubscriber && static_cast<int>(level) >= max;
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  const auto now = tarnex_base::time::Clock::now();
  const std::shared_ptr<const Subscriber> subscriber = current_subscriber();
  if (!subscriber || level < subscriber->max) return;
  const std::string line = format_log_line(now, level, target, message, fields, subscriber->colour);
  subscriber->sink(line);
}

void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  log(Level::Trace, target, message, fields);
}
void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  log(Level::Debug, target, message, fields);
}
void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  log(Level::Info, target, message, fields);
}
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  log(Level::Warn, target, message, fields);
}
void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  log(Level::Error, target, message, fields);
}

struct ScopedLogCapture::State {
  std::mutex mutex;
  std::vector<std::string> lines;                  // guarded by mutex
  std::shared_ptr<const Subscriber> replaced;      // the subscriber to put back
};

ScopedLogCapture::ScopedLogCapture(LogProfile profile, Colour colour)
    : state_(std::make_shared<State>()), previous_(std::make_unique<State>()) {
  std::weak_ptr<State> weak = state_;
  auto capture = std::make_shared<const Subscriber>(Subscriber{max_level(profile), colour, [weak](std::string_view line) {
                                                                 if (auto state = weak.lock()) {
                                                                   const std::lock_guard<std::mutex> lock(state->mutex);
                                                                   state->lines.emplace_back(line);
                                                                 }
                                                               }});
  const std::lock_guard<std::mutex> lock(g_mutex);
  previous_->replaced = std::move(g_subscriber);
  install(std::move(capture));
}

ScopedLogCapture::~ScopedLogCapture() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  install(std::move(previous_->replaced));
}

std::vector<std::string> ScopedLogCapture::lines() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lines;
}

}  // namespace tarnex_core::logging
