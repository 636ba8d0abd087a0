#include "store_parts/target_sweep.h"

#include <string>
#include <utility>

namespace tarnex_controller {

namespace {

using tarnex_store::TargetKey;

tarnex_domain::audit::AuditEvent failure_event(std::string_view job_id, std::string_view agent_id,
                                               TargetFailure failure, tarnex_base::time::TimePoint at) {
  using namespace tarnex_domain::audit;
  return AuditEvent{AuditCategory::Job,
                    "job_failed",
                    "controller",
                    std::string(job_id),
                    AuditValue::plain("agent_id=" + std::string(agent_id) +
                                      ",reason=" + std::string(target_failure_word(failure))),
                    at};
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
  auto finished = TARNEX_TRY_MAP(store.finish_target(job_id, agent_id, tarnex_domain::job::JobStatus::Failed,
                                                     failure_event(job_id, agent_id, failure, at)),
                                 ControllerError::store);
  return finished.has_value();
}

// ---- one batch --------------------------------------------------------------------------------

// The bookkeeping of one batch: its clock and its count of targets looked at, and the
// transaction that its finishes share, begun with the first.
class SweepPass::Turn {
 public:
  Turn(tarnex_store::SqliteStore& store, const SweepBatch& batch, tarnex_base::time::TimePoint now)
      : store_(store), batch_(batch), now_(now), started_(std::chrono::steady_clock::now()) {}

  // Whether another lookup or target fits: the batch is not full and its time not spent. The
  // first target always fits, however long the lookup before it took.
  bool room() const {
    if (looked_ >= batch_.max_targets) return false;
    return looked_ == 0 || std::chrono::steady_clock::now() - started_ < batch_.budget;
  }
  std::uint32_t left() const { return batch_.max_targets - looked_; }
  tarnex_store::SqliteStore& store() { return store_; }
  tarnex_base::time::TimePoint now() const { return now_; }

  tarnex::Result<void, ControllerError> finish(const TargetKey& target, TargetFailure failure) {
    if (!tx_) tx_.emplace(TARNEX_TRY_MAP(store_.begin_immediate(), ControllerError::store));
    ++looked_;
    if (TARNEX_TRY(finish_open_target(store_, target.job_id, target.agent_id, failure, now_))) ++finished_;
    return {};
  }
  void skip() { ++looked_; }

  tarnex::Result<std::size_t, ControllerError> commit() {
    if (tx_) TARNEX_TRY_MAP(tx_->commit(), ControllerError::store);
    return finished_;
  }

 private:
  tarnex_store::SqliteStore& store_;
  const SweepBatch& batch_;
  tarnex_base::time::TimePoint now_;
  std::chrono::steady_clock::time_point started_;
  std::uint32_t looked_ = 0;
  std::size_t finished_ = 0;
  std::optional<tarnex_store::SqliteStore::Transaction> tx_;
};

SweepPass::SweepPass(SessionOpen session_open, SweepBatch batch)
    : session_open_(std::move(session_open)), batch_(batch) {}

tarnex::Result<SweepProgress, ControllerError> SweepPass::next_batch(tarnex_store::SqliteStore& store,
                                                                    tarnex_base::time::TimePoint now) {
  Turn turn(store, batch_, now);
  while (phase_ != Phase::Done && turn.room()) {
    const std::uint32_t limit = turn.left();
    const bool expired = phase_ == Phase::Expired;
    // A finished expired target leaves the lookup's index, so that lookup always starts at the
    // first one left; the delivered ones left to their sessions are passed by the key instead.
    const auto rows = expired
                          ? TARNEX_TRY_MAP(store.list_expired_waiting_targets(now, limit), ControllerError::store)
                          : TARNEX_TRY_MAP(store.list_delivered_open_targets(after_, limit), ControllerError::store);
    std::size_t done = 0;
    for (const auto& row : rows) {
      if (!turn.room()) break;
      if (expired) {
        TARNEX_TRY(turn.finish(row, TargetFailure::Expired));
      } else if (session_open_(row.agent_id, row.job_id)) {
        turn.skip();
      } else {
        TARNEX_TRY(turn.finish(row, TargetFailure::NoResult));
      }
      if (!expired) after_ = row;
      ++done;
    }
    if (done < rows.size() || rows.size() == limit) break;
    // Without a way to tell open sessions, every delivered target is left to its session.
    phase_ = expired && session_open_ ? Phase::Delivered : Phase::Done;
  }
  SweepProgress progress;
  progress.finished = TARNEX_TRY(turn.commit());
  progress.more = phase_ != Phase::Done;
  return progress;
}

tarnex::Result<SweepProgress, ControllerError> sweep_overdue_targets(tarnex_store::SqliteStore& store,
                                                                      tarnex_base::time::TimePoint now,
                                                                      const SessionOpen& session_open,
                                                                      SweepBatch batch) {
  SweepPass pass(session_open, batch);
  return pass.next_batch(store, now);
}

tarnex::Result<std::size_t, ControllerError> sweep_all_overdue_targets(tarnex_store::SqliteStore& store,
                                                                       tarnex_base::time::TimePoint now) {
  // Nothing else waits for the store yet: larger batches, fewer commits.
  SweepPass pass([](std::string_view, std::string_view) { return false; },
                 SweepBatch{256, std::chrono::milliseconds(50)});
  std::size_t finished = 0;
  for (;;) {
    const auto progress = TARNEX_TRY(pass.next_batch(store, now));
    finished += progress.finished;
    if (!progress.more) return finished;
  }
}

// ---- the periodic pass's flag -------------------------------------------------------------------

std::shared_ptr<SweepRun> SweepRun::start(std::shared_ptr<std::atomic<bool>> running) {
  if (running->exchange(true)) return nullptr;
  return std::shared_ptr<SweepRun>(new SweepRun(std::move(running)));
}

SweepRun::~SweepRun() { running_->store(false); }

}  // namespace tarnex_controller
