#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/time.h"

// The process-wide log subscriber: one line per event on standard error,
//   2026-12-16T10:46:00.123456Z  INFO tarnex_controller: controller_started host=127.0.0.1
// (UTC with microseconds, the level right-aligned in five columns, the target, the message,
// then name=value fields in the order given). Messages and field values carry peer-supplied
// text, so control characters in them are written escaped: an event is always one line.
namespace tarnex_core::logging {

enum class LogProfile : std::uint8_t { Product, FieldDebug, Development };

// "product", "field-debug", "development".
std::string_view log_profile_name(LogProfile profile);
std::optional<LogProfile> parse_log_profile(std::string_view text);

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The most verbose level a profile writes (INFO, DEBUG or TRACE); an event passes when its
// level is this one or more severe.
Level max_level(LogProfile profile);

enum class Colour : std::uint8_t { Off, On };

// Colours stay on unless NO_COLOR holds a non-empty, valid UTF-8 value. `no_color` is the
// variable's value, or null when it is not set.
Colour colour_from_no_color(const char* no_color);

// One named field of an event, already turned into its display text.
struct Field {
  Field(std::string_view field_name, std::string_view field_value) : name(field_name), value(field_value) {}
  Field(std::string_view field_name, const char* field_value) : name(field_name), value(field_value) {}
  Field(std::string_view field_name, const std::string& field_value) : name(field_name), value(field_value) {}
  Field(std::string_view field_name, bool field_value) : name(field_name), value(field_value ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view field_name, T field_value) : name(field_name), value(std::to_string(field_value)) {}

  std::string name;
  std::string value;
};

// "2026-12-16T10:46:00.123456Z"; a year above 9999 gets a leading "+".
std::string format_timestamp(tarnex_base::time::TimePoint at);

// The complete line of one event, line feed included.
std::string format_log_line(tarnex_base::time::TimePoint at, Level level, std::string_view target,
                            std::string_view message, std::span<const Field> fields, Colour colour);

// "WARNING: {}".
std::string format_warning_message(std::string_view message);

// Installs the subscriber writing to standard error with the profile's level and the NO_COLOR
// rule. Only the first call in a process has any effect.
void init_logging(LogProfile profile);

bool enabled(Level level);

// Writes one event when a subscriber is installed and the level passes; otherwise nothing.
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Receives each finished line, one call per event. It is called outside the logger's lock and
// may be called from several threads at once.
using Sink = std::function<void(std::string_view line)>;

// For tests: while it lives, events go to its own list of lines instead of the installed
// subscriber, filtered by `profile`; the previous subscriber comes back when it is destroyed.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogProfile profile, Colour colour = Colour::Off);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<std::string> lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<State> previous_;
};

}  // namespace tarnex_core::logging
