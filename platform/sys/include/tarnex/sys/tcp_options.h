#pragma once

#include <chrono>

#include "tarnex/base/result.h"
#include "tarnex/sys/sys_error.h"

// The options of a long-lived TCP connection between an agent and its controller, set the same
// way on both ends.
namespace tarnex_sys {

// A peer that vanished without a word (powered off, unplugged, a NAT that forgot the flow)
// leaves a silent connection open for as long as the kernel's default two hours of keep-alive
// idling. With these values an idle connection is probed after 30 s and given up after three
// unanswered probes 10 s apart; data that stays unacknowledged for 60 s ends it as well.
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;
inline constexpr std::chrono::milliseconds kUserTimeout{60'000};

// Sets TCP_NODELAY, SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_USER_TIMEOUT
// on the connected TCP socket `fd` with the values above. Stops at the first option refused;
// the error names it ("setsockopt TCP_KEEPIDLE: {os text}").
tarnex::Result<void, SysError> set_peer_connection_options(int fd);

}  // namespace tarnex_sys
