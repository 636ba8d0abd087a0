#include "tarnex/core/bounded_log.h"

#include <mutex>
#include <utility>

namespace tarnex_core::logging {
namespace {

// Guards g_budget, and only while a line is admitted or the ended windows are taken: the lines
// are written after it is released. A leaf.
std::mutex g_budget_mutex;
LineBudget g_budget;

}  // namespace

bool LineBudget::admit(std::string_view target, std::string_view event, Clock::time_point now) {
  auto it = windows_.find(event);
  if (it == windows_.end()) it = windows_.emplace(std::string(event), Window{std::string(target), now, 0, 0}).first;
  Window& window = it->second;
  if (window.written < per_window_) {
    ++window.written;
    return true;
  }
  ++window.left_out;
  return false;
}

std::vector<LineBudget::LeftOut> LineBudget::take_ended(Clock::time_point now) {
  std::vector<LeftOut> ended;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    if (it->second.left_out > 0) ended.push_back({std::move(it->second.target), it->first, it->second.left_out});
    it = windows_.erase(it);
  }
  return ended;
}

void warn_bounded(std::string_view target, std::string_view event, std::initializer_list<Field> fields) {
  if (!enabled(Level::Warn)) return;
  {
    const std::lock_guard<std::mutex> lock(g_budget_mutex);
    if (!g_budget.admit(target, event, LineBudget::Clock::now())) return;
  }
  warn(target, event, fields);
}

void report_left_out_lines(LineBudget::Clock::time_point now) {
  std::vector<LineBudget::LeftOut> ended;
  {
    const std::lock_guard<std::mutex> lock(g_budget_mutex);
    ended = g_budget.take_ended(now);
  }
  for (const auto& left_out : ended) {
    warn(left_out.target, "log_lines_dropped",
         {{"event", left_out.event}, {"dropped", left_out.lines}, {"limit_per_minute", LineBudget::kLinesPerMinute}});
  }
}

}  // namespace tarnex_core::logging
