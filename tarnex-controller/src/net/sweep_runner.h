#pragma once

#include <functional>
#include <memory>

#include "net/store_executor.h"
#include "store_parts/target_sweep.h"
#include "tarnex/base/result.h"
#include "tarnex/controller/controller_error.h"

namespace tarnex_controller::net {

// One batch of a sweep pass, run on the store's thread.
using SweepStep = std::function<tarnex::Result<SweepProgress, ControllerError>()>;

// Runs a pass on the store's thread, one batch per turn: each next batch queues behind the
// session steps waiting by then, so that sessions and requests keep their pace while a long
// backlog is worked off. The pass ends after a batch that leaves nothing, after a failure
// (logged), or when the executor is gone; `run` lives exactly as long as the pass, whichever way
// it ends, a batch that throws included.
void post_sweep_batch(const std::weak_ptr<StoreExecutor>& executor, std::shared_ptr<SweepRun> run, SweepStep step);

}  // namespace tarnex_controller::net
