#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "session/data_limits.h"
#include "tarnex/base/result.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_controller {

// The agents that have a session open, and what each of those sessions still owes. An agent
// holds at most one: a second session would double every task's bookkeeping. The agent runs one
// session at a time, so when a newer session of it authenticates, an older one still open is
// dead (a lost host, a frozen link) and is replaced rather than left to lock the agent out.
//
// Used on the store thread only, where every claim, delivery and final-message step of a session
// runs, and the sweep too: so what it says is always in step with the store, and it needs no lock.
class OpenAgentSessions {
 public:
  using SessionNumber = std::uint64_t;

  // What the session that holds an agent's claim leaves behind.
  struct Holder {
    SessionNumber session = 0;
    // Ends the session's connection without a close frame. Called on the store thread; the
    // drop itself runs on the connection's own thread.
    std::function<void()> drop;
    // The job of the task delivered in the session, while its final message is not stored.
    std::optional<std::string> open_job;
  };

  // Makes `holder` the agent's session. Returns the older session it replaces, if any; that
  // session no longer holds anything.
  std::optional<Holder> claim(std::string_view agent_id, Holder holder);
  // The agent's holder while session `session` holds the claim, else nullptr.
  Holder* held(std::string_view agent_id, SessionNumber session);
  // Gives session `session`'s claim back. Returns what it held, or nothing when it holds no claim
  // (never claimed, given back already, or replaced).
  std::optional<Holder> release(std::string_view agent_id, SessionNumber session);
  // Takes the claim from whichever session of the agent holds it (its key is no longer valid).
  // Returns what that session held; it no longer holds anything.
  std::optional<Holder> evict(std::string_view agent_id);
  // Whether the agent has a session open.
  bool is_open(std::string_view agent_id) const;
  // Whether the agent's open session was delivered the job's task and has not stored its final
  // message: that target may still get its result there.
  bool holds_target(std::string_view agent_id, std::string_view job_id) const;

 private:
  std::map<std::string, Holder, std::less<>> open_;
};

// One-minute windows by key, each with room for `per_window` events, at most `capacity` keys at
// once. A new key finds room by evicting the window that started first: a flood of new keys never
// silences the next one, it only shortens how long the oldest are remembered.
class EventWindows {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};

  EventWindows(std::size_t capacity, unsigned per_window) : capacity_(capacity), per_window_(per_window) {}

  // Whether the key's window has room at `now`; `take` also uses one place of it.
  bool has_room(std::string_view key, Clock::time_point now) const;
  bool take(std::string_view key, Clock::time_point now);
  std::size_t size() const { return windows_.size(); }

 private:
  struct Window {
    Clock::time_point start;
    unsigned written = 0;
    std::list<std::string>::iterator place;
  };
  std::size_t capacity_;
  unsigned per_window_;
  std::map<std::string, Window, std::less<>> windows_;
  // The keys by the start of their window, oldest first.
  std::list<std::string> order_;
};

// How many security events of refused peers are written, so that a peer that only needs a TCP
// connection, or one agent's key, cannot fill the store while the events an operator needs still
// get through:
// - every event of a peer whose key has not proven itself (no hello, an unknown id, a wrong
//   fingerprint, an invalid signature, a revoked key) shares kUnauthenticatedPerMinute a minute
//   for the whole controller. One that names none of the enrolled agents (a stranger) has within
//   it kStrangersPerMinute for all strangers together and kPerAddressPerMinute a minute per source
//   address; one that names an enrolled agent has kPerAgentPerMinute for that agent instead, and
//   does not count against its address. So hellos from many addresses leave room for the
//   impersonation of a real agent, and an address's own junk cannot silence the record of its
//   attempt on one. Naming every enrolled agent from every address writes no more than the
//   controller-wide budget;
// - an event of an authenticated agent (a replaced session, a key revoked meanwhile, a refused
//   message) has kPerAgentPerMinute a minute for that agent, whatever else floods, and nothing
//   else counts against it.
// What is not written is counted by action (and agent id); take_report hands the counts out for
// one log line at most once a minute. Every table is bounded.
class SecurityEventBudget {
 public:
  using Clock = EventWindows::Clock;
  static constexpr std::chrono::seconds kWindow = EventWindows::kWindow;
  static constexpr unsigned kUnauthenticatedPerMinute = 600;
  static constexpr unsigned kPerAddressPerMinute = 10;
  static constexpr unsigned kStrangersPerMinute = 60;
  static constexpr unsigned kPerAgentPerMinute = 10;
  // Windows of addresses and of agents named before authentication open only for an event that
  // is written, at most kUnauthenticatedPerMinute a minute: this many outlast their minute.
  static constexpr std::size_t kMaxAddresses = 4096;
  static constexpr std::size_t kMaxAgents = 65536;
  // Distinct (action, agent) counts kept between two reports; the rest are counted as "other".
  static constexpr std::size_t kMaxCounted = 64;

  struct Report {
    std::uint64_t dropped = 0;
    // "action=count" or "action/agent=count", comma separated, by action then agent.
    std::string by_action;
  };

  // Whether an event of a peer whose key has not proven itself, from `address`, is written.
  // `agent_id` is the enrolled agent that it names, or empty for a stranger; only a stranger's
  // event counts against its address.
  bool admit_unauthenticated(std::string_view address, std::string_view agent_id, std::string_view action,
                             Clock::time_point now);
  // Whether an event of the authenticated agent `agent_id` is written.
  bool admit_agent(std::string_view agent_id, std::string_view action, Clock::time_point now);
  // What was not written since the last report, when there is something and the last report is a
  // minute old (or there was none): a timer asks, so that the end of a flood is told too.
  std::optional<Report> take_report(Clock::time_point now);

 private:
  struct State {
    EventWindows unauthenticated{1, kUnauthenticatedPerMinute};
    EventWindows strangers{1, kStrangersPerMinute};
    EventWindows addresses{kMaxAddresses, kPerAddressPerMinute};
    EventWindows named{kMaxAddresses, kPerAgentPerMinute};
    EventWindows agents{kMaxAgents, kPerAgentPerMinute};
    std::map<std::string, std::uint64_t, std::less<>> dropped;
    std::uint64_t dropped_total = 0;
    std::optional<Clock::time_point> last_report;
  };

  static void count_dropped(State& state, std::string_view action, std::string_view agent_id);

  Guarded<State> state_;
};

// The log line of a due report.
void log_dropped_security_events(const SecurityEventBudget::Report& report);

// Every enrolled agent's id with its key and fingerprint and whether its key is revoked, in
// memory: a hello is answered from here without waiting for the store, so that only agents that
// proved their key queue for it. Loaded from the store at start and kept in step with the
// controller's own enrollments and revocations. The store stays the authority once a key has
// proven itself (the heartbeat's step refuses a key revoked meanwhile, by any process).
class AgentDirectory {
 public:
  enum class Standing { NotLoaded, Unknown, FingerprintMismatch, Revoked, Known };
  struct Verdict {
    Standing standing = Standing::NotLoaded;
    // The public key of a Known agent.
    std::string public_key;
  };

  // Replaces what is known by the store's agents. On failure the directory says NotLoaded, and
  // hellos are looked up in the store as before.
  tarnex::Result<void, ControllerError> load(tarnex_store::SqliteStore& store);
  Verdict check(std::string_view agent_id, std::string_view fingerprint) const;
  // Whether the id names an enrolled agent, revoked or not.
  bool names_agent(std::string_view agent_id) const;
  void enrolled(std::string_view agent_id, std::string public_key, std::string fingerprint);
  void revoked(std::string_view agent_id);

 private:
  struct Entry {
    std::string public_key;
    std::string fingerprint;
    bool revoked = false;
  };
  // Guards loaded_ and agents_. A leaf, which enrollments and revocations take while they hold
  // the store lock.
  mutable std::shared_mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, Entry, std::less<>> agents_;
};

// The newest authenticated session of each agent, for the connection threads. A session that
// authenticates displaces the agent's older one at once, whether that is still waiting for the
// store or holding its claim: the agent runs one session at a time, so only the newest costs the
// store anything.
class NewestSessions {
 public:
  using SessionNumber = std::uint64_t;
  // Makes `session` the agent's newest; returns the drop of the session it displaces, if any.
  std::function<void()> authenticated(std::string_view agent_id, SessionNumber session, std::function<void()> drop);
  // Forgets `session` unless a newer one displaced it already.
  void ended(std::string_view agent_id, SessionNumber session);

 private:
  struct Newest {
    SessionNumber session = 0;
    std::function<void()> drop;
  };
  std::mutex mutex_;
  std::map<std::string, Newest, std::less<>> newest_;
};

// What every agent session shares beside the store.
struct AgentSessionBounds {
  // What each authenticated agent has stored of its reports in the current minute.
  AgentDataBudget data;
  OpenAgentSessions open;
  SecurityEventBudget events;
  AgentDirectory directory;
  NewestSessions newest;
};

}  // namespace tarnex_controller
