#include "net/sweep_runner.h"

#include <utility>

#include "tarnex/core/logging.h"

namespace tarnex_controller::net {

void post_sweep_batch(const std::weak_ptr<StoreExecutor>& executor, std::shared_ptr<SweepRun> run, SweepStep step) {
  auto held = executor.lock();
  if (!held) return;
  // The work holds the run: once the work is destroyed (after it ran, threw, or was dropped by a
  // stop or a full upkeep queue) without having queued the next batch, the pass is over, and the
  // periodic sweep starts a new one when it is next due.
  held->post_upkeep([executor, run = std::move(run), step = std::move(step)]() mutable {
    const auto progress = step();
    if (!progress) {
      tarnex_core::logging::warn("tarnex_controller", "controller_target_sweep_failed",
                                 {{"error", progress.error().message()}});
    } else if (progress->more) {
      post_sweep_batch(executor, std::move(run), std::move(step));
    }
  });
}

}  // namespace tarnex_controller::net
