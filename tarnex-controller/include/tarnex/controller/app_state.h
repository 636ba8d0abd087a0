#pragma once

#include <memory>
#include <mutex>

#include "tarnex/controller/config.h"
#include "tarnex/controller/identity.h"
#include "tarnex/store/sqlite_store.h"

namespace tarnex_controller {

// The controller's one store connection behind a blocking lock: an HTTP request holds it for
// its whole routing and handling, an agent session once per step.
struct SharedStore {
  explicit SharedStore(tarnex_store::SqliteStore opened) : store(std::move(opened)) {}

  std::mutex mutex;
  tarnex_store::SqliteStore store;
};

// Handed to every request and every agent session. Each copy shares the same three members;
// the store closes when the last copy is gone.
struct ControllerAppState {
  std::shared_ptr<SharedStore> store;
  std::shared_ptr<const ControllerIdentity> identity;
  std::shared_ptr<const ControllerTransportSettings> settings;
};

ControllerAppState make_app_state(tarnex_store::SqliteStore store, ControllerIdentity identity,
                                  ControllerTransportSettings settings);

}  // namespace tarnex_controller
