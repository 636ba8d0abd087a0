#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/controller_error.h"
#include "tarnex/store/sqlite_store.h"

// Targets that can no longer produce a result are finished as failed, so that no job stays
// "running" for ever: an envelope that expired before delivery, a delivered task whose session
// ended without its final message (a cut session, a killed agent or controller, a result that
// was never stored), and a task that the agent refused. Each finish is one "job_failed" audit
// event whose value names the agent and the reason. These run on the store's thread with its
// lock held.
namespace tarnex_controller {

enum class TargetFailure {
  // Never delivered: its envelope expired first.
  Expired,
  // Delivered, and its session ended without the final message.
  NoResult,
  // The agent answered the task with a security event.
  Refused,
};

// "expired", "no_result", "refused": the reason in the audit value.
std::string_view target_failure_word(TargetFailure failure);

// Finishes the target as failed, sets the job's status from all of its targets and writes the
// "job_failed" event (value "agent_id=<id>,reason=<word>", stamped `at`), all in one
// transaction: a crash leaves both the finish and its event or neither. True when it was
// finished here; false (and no event) when the target had finished already or the agent holds
// no assignment of the job.
tarnex::Result<bool, ControllerError> finish_open_target(
    tarnex_store::SqliteStore& store, std::string_view job_id, std::string_view agent_id, TargetFailure failure,
    tarnex_base::time::TimePoint at);

// Whether the agent's target of the job is the delivered task of a session still open. Such a
// target is left to that session, which finishes it when it ends; the sweep only retries the
// finishes that an ended session could not write, whatever other session its agent has open
// now. Without one, every target counts as held by an open session.
using SessionOpen = std::function<bool(std::string_view agent_id, std::string_view job_id)>;

// One turn of the sweep: at most `max_targets` targets, and no further lookup or finish once
// `budget` has been spent since the turn began (one target is always finished, so that every
// turn moves on), so that the store is held only briefly. The finishes of one turn share one
// transaction and its commit.
//
// A request that arrives while a turn runs waits for the rest of it, commit included. The commit
// (about a millisecond on a quiet disk) is paid whatever the turn's size, so the budget is kept
// below it: a read beside a backlog then waits about as long as a read beside one write.
struct SweepBatch {
  std::uint32_t max_targets = 64;
  std::chrono::steady_clock::duration budget = std::chrono::microseconds(500);
};

struct SweepProgress {
  std::size_t finished = 0;
  // Targets may remain: the caller gives others a turn and then runs the next batch.
  bool more = false;
};

// One pass over the targets that can no longer produce a result, batch after batch: first the
// assignments that expired before delivery (each finished one leaves the lookup's index, so a
// batch costs what it finishes), then the delivered targets without a final message that no open
// session holds (walked in order, so a pass reads each once).
class SweepPass {
 public:
  explicit SweepPass(SessionOpen session_open, SweepBatch batch = {});

  tarnex::Result<SweepProgress, ControllerError> next_batch(tarnex_store::SqliteStore& store,
                                                            tarnex_base::time::TimePoint now);

 private:
  class Turn;
  enum class Phase { Expired, Delivered, Done };

  SessionOpen session_open_;
  SweepBatch batch_;
  Phase phase_ = Phase::Expired;
  // The last delivered target looked at by this pass.
  std::optional<tarnex_store::TargetKey> after_;
};

// One batch of a fresh pass: what a route that shows job status runs before it reads, so that
// the read never waits for a backlog (the periodic sweep finishes the rest).
tarnex::Result<SweepProgress, ControllerError> sweep_overdue_targets(tarnex_store::SqliteStore& store,
                                                                      tarnex_base::time::TimePoint now,
                                                                      const SessionOpen& session_open,
                                                                      SweepBatch batch = {});

// A whole pass, as at start before serving: no session survives a restart, so every delivered
// target without its final message is finished too, along with every expired assignment.
tarnex::Result<std::size_t, ControllerError> sweep_all_overdue_targets(tarnex_store::SqliteStore& store,
                                                                       tarnex_base::time::TimePoint now);

// The periodic sweep runs one pass at a time. A pass holds a SweepRun from its start until it
// ends on any path (its last batch, a failure, an exception, its work dropped at a stop): the
// flag is set while one exists and cleared when the last copy goes.
class SweepRun {
 public:
  // None when a pass holds the flag already.
  static std::shared_ptr<SweepRun> start(std::shared_ptr<std::atomic<bool>> running);
  ~SweepRun();
  SweepRun(const SweepRun&) = delete;
  SweepRun& operator=(const SweepRun&) = delete;

 private:
  explicit SweepRun(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}
  std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace tarnex_controller
