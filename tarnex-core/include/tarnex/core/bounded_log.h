#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/core/logging.h"

// Events that a peer can cause at will (a frame that does not decode, a failed TLS handshake, a
// refused connection) would otherwise let anyone with a TCP connection grow the log without
// bound. Each such event name writes a fixed number of lines a minute; the lines beyond are
// counted, and the count is written as one line once that minute has ended.
namespace tarnex_core::logging {

// The lines each event name may write, by one-minute windows. A window opens with the name's
// first line and holds `per_window` lines; further lines of the name are counted as left out
// until the window ends. Once it has ended, take_ended hands out what was left out and closes
// the window, so that the next line opens a new one. A plain value: its owner holds it under a
// lock and gives every reading of the time.
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr unsigned kLinesPerMinute = 60;

  struct LeftOut {
    std::string target;
    std::string event;
    std::uint64_t lines = 0;
    bool operator==(const LeftOut&) const = default;
  };

  explicit LineBudget(unsigned per_window = kLinesPerMinute) : per_window_(per_window) {}

  // Whether a line of `event` may be written at `now`; a line that may not is counted.
  bool admit(std::string_view target, std::string_view event, Clock::time_point now);
  // The events, by name, whose window ended by `now` with lines left out. Every ended window is
  // closed, those that left nothing out silently.
  std::vector<LeftOut> take_ended(Clock::time_point now);

 private:
  struct Window {
    std::string target;
    Clock::time_point start;
    unsigned written = 0;
    std::uint64_t left_out = 0;
  };
  unsigned per_window_;
  // Keyed by event name; the names are the program's own, so the map stays small.
  std::map<std::string, Window, std::less<>> windows_;
};

// A WARN event that a peer can cause, written within the process's budget of lines for its name.
// `event` is the event's message, its name.
void warn_bounded(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {});

// Writes, for each event of warn_bounded whose minute has ended with lines left out, one WARN line
// "log_lines_dropped" with the fields `event`, `dropped` and `limit_per_minute`, under the event's
// own target. The controller's timer calls it, so that a flood that has stopped is told too.
void report_left_out_lines(LineBudget::Clock::time_point now = LineBudget::Clock::now());

}  // namespace tarnex_core::logging
