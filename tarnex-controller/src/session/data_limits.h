#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarnex/protocol/message.h"

// Bounds on what an authenticated agent can have the controller store: the size of every text
// it reports, the form of its snapshot bodies, and how many bytes of reports a minute. They are
// checked on the session's own thread before its store step, so a refused message costs the
// store at most one audit row of a fixed text.
namespace tarnex_controller {

// A security event's or drift report's text members, each as it is written in JSON (with its
// quotes and escapes, as the audit list shows it), and all the texts of such a message
// together. Larger ones are refused.
inline constexpr std::size_t kMaxReportTextBytes = 64 * 1024;
inline constexpr std::size_t kMaxReportMessageBytes = 1024 * 1024;

// How many bytes of reports (snapshot bodies, drift report and security event texts) each agent
// has stored a minute, far above a normal agent's few kilobytes a session. Each agent has a
// window of one minute; what goes past it is not stored, and the first refusal of a window is
// the one that is recorded.
class AgentDataBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kBytesPerMinute = 4 * 1024 * 1024;
  static constexpr std::chrono::seconds kWindow{60};
  // Agents tracked at once. Windows older than a minute are swept when the table is full; an
  // agent that still finds no room is let through untracked, so that a fleet larger than the
  // table is never refused its reports.
  static constexpr std::size_t kMaxAgents = 65536;

  enum class Verdict : std::uint8_t {
    Store,
    // Over the budget: not stored, and this window's one event is due.
    Refuse,
    // Over the budget, the event written already: not stored, nothing recorded.
    Drop,
  };

  Verdict admit(std::string_view agent_id, std::uint64_t bytes, Clock::time_point now);
  std::size_t tracked();

 private:
  struct Window {
    Clock::time_point start;
    std::uint64_t bytes = 0;
    bool reported = false;
  };

  std::map<std::string, Window, std::less<>>::iterator window_for(std::string_view agent_id, Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::optional<Clock::time_point> last_sweep_;
};

// What the session's thread decided about one data message.
struct DataCheck {
  enum class Outcome : std::uint8_t { Store, Refuse, Drop };
  Outcome outcome = Outcome::Store;
  // The action of the security event that stands in for a refused message.
  std::string_view refusal;
  // A facts snapshot to store whose member "degraded" is an object whose member "status" is
  // the JSON value true.
  bool reports_degraded = false;
};

// Checks a data message of the session's agent before it goes to the store: the sizes of its
// texts, that a snapshot body is JSON within the reader's depth limit, and the agent's budget.
// A message naming another agent, and every kind that stores nothing of the agent's own text,
// passes unchecked: the store step refuses or stores it by its own rules.
DataCheck check_agent_data(const tarnex_protocol::WireMessage& message, std::string_view agent_id,
                           AgentDataBudget& budget, AgentDataBudget::Clock::time_point now);

}  // namespace tarnex_controller
