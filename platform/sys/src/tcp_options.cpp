#include "tarnex/sys/tcp_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace tarnex_sys {
namespace {

struct IntOption {
  int level;
  int name;
  int value;
  const char* label;
};

}  // namespace

tarnex::Result<void, SysError> set_peer_connection_options(int fd) {
  const IntOption options[] = {
      {IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()), "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()), "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, "TCP_KEEPCNT"},
      // The kernel reads this one as an unsigned int of milliseconds; an int of the same size
      // and a value this small carry the same bytes.
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeout.count()), "TCP_USER_TIMEOUT"},
  };
  for (const IntOption& option : options) {
    if (::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) != 0) {
      return tarnex::Err(SysError::os(errno, std::string("setsockopt ") + option.label));
    }
  }
  return {};
}

}  // namespace tarnex_sys
