#include "tarnex/sys/tcp_options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tarnex/sys/unique_fd.h"

namespace {

using tarnex_sys::UniqueFd;

// Both ends of one TCP connection on 127.0.0.1.
struct LoopbackPair {
  UniqueFd client;
  UniqueFd server;
};

LoopbackPair connect_loopback() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  LoopbackPair pair;
  pair.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pair.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// The accepted end, as the controller sets it up, and the connecting end, as the agent does.
TEST(PeerConnectionOptions, SetsNoDelayKeepAliveProbingAndTheUserTimeout) {
  LoopbackPair pair = connect_loopback();
  ASSERT_TRUE(pair.server.valid());
  for (int fd : {pair.server.get(), pair.client.get()}) {
    SCOPED_TRACE(fd == pair.server.get() ? "accepted end" : "connecting end");
    ASSERT_TRUE(tarnex_sys::set_peer_connection_options(fd).has_value());
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 60'000);
  }
}

TEST(PeerConnectionOptions, NamesTheOptionRefused) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  int unix_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unix_ends), 0);
  UniqueFd unix_a(unix_ends[0]);
  UniqueFd unix_b(unix_ends[1]);
  struct Case {
    const char* name;
    int fd;
    int errnum;
  };
  const Case cases[] = {
      {"closed descriptor", -1, EBADF},
      {"pipe", read_end.get(), ENOTSOCK},
      {"local socket", unix_a.get(), EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = tarnex_sys::set_peer_connection_options(c.fd);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().errnum(), c.errnum);
    EXPECT_EQ(set.error().message(), "setsockopt TCP_NODELAY: " + tarnex_sys::os_error_text(c.errnum));
  }
}

}  // namespace
