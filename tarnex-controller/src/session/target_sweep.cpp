#include "tarnex/controller/target_sweep.h"

#include <string>

#include "tarnex/controller/agent_session.h"

namespace tarnex_controller {

namespace {

TargetFailure failure_of(tarnex_store::OverdueReason reason) {
  switch (reason) {
    case tarnex_store::OverdueReason::Expired:
      return TargetFailure::Expired;
    case tarnex_store::OverdueReason::NoResult:
      return TargetFailure::NoResult;
  }
  return TargetFailure::NoResult;
}

}  // namespace

std::string_view target_failure_word(TargetFailure failure) {
  switch (failure) {
    case TargetFailure::Expired:
      return "expired";
    case TargetFailure::NoResult:
      return "no_result";
    case TargetFailure::Refused:
      return "refused";
  }
  return "no_result";
}

tarnex::Result<bool, ControllerError> finish_open_target(tarnex_store::SqliteStore& store, std::string_view job_id,
                                                         std::string_view agent_id, TargetFailure failure,
                                                         tarnex_base::time::TimePoint at) {
  TARNEX_TRY(audit_job(store, "job_failed", job_id,
                       "agent_id=" + std::string(agent_id) + ",reason=" + std::string(target_failure_word(failure)),
                       at));
  auto finished = TARNEX_TRY_MAP(store.record_target_result(job_id, agent_id, tarnex_domain::job::JobStatus::Failed),
                                 ControllerError::store);
  return finished.has_value();
}

tarnex::Result<SweepProgress, ControllerError> sweep_overdue_targets(tarnex_store::SqliteStore& store,
                                                                      tarnex_base::time::TimePoint now,
                                                                      SweepBatch batch) {
  const auto started = std::chrono::steady_clock::now();
  const auto overdue =
      TARNEX_TRY_MAP(store.list_overdue_targets(now, kResultGrace, batch.max_targets), ControllerError::store);
  SweepProgress progress;
  std::size_t tried = 0;
  for (const auto& target : overdue) {
    if (tried > 0 && std::chrono::steady_clock::now() - started >= batch.budget) break;
    ++tried;
    if (TARNEX_TRY(finish_open_target(store, target.job_id, target.agent_id, failure_of(target.reason), now))) {
      ++progress.finished;
    }
  }
  // A batch that finished nothing would find the same targets again: no turn follows it.
  progress.more = progress.finished > 0 && (tried < overdue.size() || overdue.size() == batch.max_targets);
  return progress;
}

tarnex::Result<std::size_t, ControllerError> sweep_all_overdue_targets(tarnex_store::SqliteStore& store,
                                                                       tarnex_base::time::TimePoint now) {
  // Another batch follows only one that finished a target, and nothing reopens one: it ends.
  const SweepBatch unlimited{50, std::chrono::steady_clock::duration::max()};
  std::size_t finished = 0;
  for (;;) {
    const auto progress = TARNEX_TRY(sweep_overdue_targets(store, now, unlimited));
    finished += progress.finished;
    if (!progress.more) return finished;
  }
}

}  // namespace tarnex_controller
