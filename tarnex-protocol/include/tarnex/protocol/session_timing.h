#pragma once

#include <chrono>

// What the two sides of an agent session count on from each other in time.
namespace tarnex_protocol {

// The longest that the steps of an admitted agent session are planned to wait for the
// controller's store: the controller admits a new session only while the sessions already
// waiting can be served within it.
inline constexpr std::chrono::milliseconds kSessionStoreWaitMax{30'000};

// How long the agent waits, after its task's last message, for the close frame that confirms the
// message was stored: the controller's wait for its store, and as long again for the commit
// itself and a slow link. A controller that stores and confirms within its wait is never taken
// for one that lost the answer.
inline constexpr std::chrono::milliseconds kTaskConfirmationWait = 2 * kSessionStoreWaitMax;

}  // namespace tarnex_protocol
