#pragma once

// One hostile agent hello after another, each from its own loopback source address (127.0.x.y,
// bound as the client's address): the load of an outsider with many addresses who would keep
// the controller's store busy with refusals. Used by the end-to-end tests and the benches alike;
// blocking sockets with a receive time-out, so that nothing hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarnex_testing {

inline sockaddr_in remote_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// 127.0.x.y for the n-th flooding address, n from 0: never 127.0.0.1, which the genuine agents use.
inline std::string flood_address(unsigned n) {
  return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}

// A masked text frame (the mask is all zero, so the payload goes as it is).
inline std::string client_text_frame(const std::string& payload) {
  std::string frame(1, static_cast<char>(0x81));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((payload.size() >> 8) & 0xff);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  frame.append(4, '\0');
  return frame + payload;
}

// One hostile hello from `source`: the upgrade, the hello once it is accepted, then whatever the
// controller does until it ends the connection (or 5 s pass). True when the upgrade was accepted.
inline bool hello_from(std::uint16_t port, const std::string& source, const std::string& hello) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  const sockaddr_in remote = remote_address(port);
  bool upgraded = false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    const std::string upgrade =
        "GET /api/agents/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string answer;
    char buffer[4096];
    if (::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(upgrade.size())) {
      for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    upgraded = answer.starts_with("HTTP/1.1 101 ");
    const std::string frame = client_text_frame(hello);
    if (upgraded && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
  }
  ::close(fd);
  return upgraded;
}

}  // namespace tarnex_testing
