#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/store/sqlite_store.h"

// Targets that can no longer produce a result are finished as failed, so that no job stays
// "running" for ever: an envelope that expired before delivery, a delivered task whose result
// did not come by its deadline (a cut session, a killed agent, a result that was never stored),
// and a task that the agent refused. Each finish is one "job_failed" audit event whose value
// names the agent and the reason. These run on the store's thread with its lock held.
namespace tarnex_controller {

// A delivered task's result is awaited until its envelope's expiry plus the job's time-out plus
// this much: room for the task's start, its output and a slow link.
inline constexpr std::chrono::milliseconds kResultGrace{60'000};

enum class TargetFailure {
  // Never delivered: its envelope expired first.
  Expired,
  // Delivered, and no result by its deadline.
  NoResult,
  // The agent answered the task with a security event.
  Refused,
};

// "expired", "no_result", "refused": the reason in the audit value.
std::string_view target_failure_word(TargetFailure failure);

// Writes the "job_failed" event (value "agent_id=<id>,reason=<word>"), then finishes the target
// as failed and sets the job's status from all of its targets. The event goes first: the target
// stays open until the second write, so a process that dies in between leaves it to the next
// sweep, which finishes it (and writes the event once more) instead of losing the event. Only
// for a target known to be open in this same store step; true when it was finished here. The
// event is stamped `at`.
tarnex::Result<bool, ControllerError> finish_open_target(
    tarnex_store::SqliteStore& store, std::string_view job_id, std::string_view agent_id, TargetFailure failure,
    tarnex_base::time::TimePoint at = tarnex_base::time::Clock::now());

// One turn of the sweep: at most `max_targets` targets, and no more once `budget` has been
// spent (the first target is always finished), so that the store is held only briefly.
struct SweepBatch {
  std::uint32_t max_targets = 50;
  std::chrono::steady_clock::duration budget = std::chrono::milliseconds(5);
};

struct SweepProgress {
  std::size_t finished = 0;
  // Overdue targets may remain: the caller gives others a turn and then sweeps again.
  bool more = false;
};

// Finishes overdue targets (see SqliteStore::list_overdue_targets) as of `now`.
tarnex::Result<SweepProgress, ControllerError> sweep_overdue_targets(tarnex_store::SqliteStore& store,
                                                                      tarnex_base::time::TimePoint now,
                                                                      SweepBatch batch = {});

// Every overdue target, batch after batch, before an answer that shows job status. The timer's
// sweep keeps the backlog short, so this normally costs one indexed read.
tarnex::Result<std::size_t, ControllerError> sweep_all_overdue_targets(tarnex_store::SqliteStore& store,
                                                                       tarnex_base::time::TimePoint now);

}  // namespace tarnex_controller
