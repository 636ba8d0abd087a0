#pragma once

// Many connections to a loopback server, each announcing a large request body and sending all
// of it but its last byte, held open together: the load of an outsider who would pin the
// server's memory with bodies that it never has to finish. Used by the end-to-end tests and the
// benches alike; blocking sockets with send and receive time-outs, so that nothing hangs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnex_testing {

class BodyFlood {
 public:
  // Opens `connections` connections to 127.0.0.1:`port`; on each sends `head` (a request head
  // that announces `body_size` bytes, with its empty line) and then the body but its last byte.
  // A server that answers from the head may close a connection before its body is in: sending
  // then stops for that connection, and its answer is still read.
  BodyFlood(std::uint16_t port, const std::string& head, std::size_t body_size, std::size_t connections,
            long timeout_seconds = 30)
      : body_(body_size > 0 ? body_size - 1 : 0, 'x') {
    for (std::size_t i = 0; i < connections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      timeval timeout{timeout_seconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
      ++connected_;
      if (send_all(fd, head) && send_all(fd, body_)) ++bodies_sent_;
    }
  }
  ~BodyFlood() {
    for (const int fd : fds_) ::close(fd);
  }
  BodyFlood(const BodyFlood&) = delete;
  BodyFlood& operator=(const BodyFlood&) = delete;

  std::size_t connected() const { return connected_; }
  // Connections on which the whole body but its last byte went out.
  std::size_t bodies_sent() const { return bodies_sent_; }

  // Sends every last byte (where the connection still takes it) and reads each connection's
  // answer: the status of each, 0 where none came.
  std::vector<int> finish() {
    std::vector<int> statuses;
    for (const int fd : fds_) send_all(fd, "x");
    for (const int fd : fds_) statuses.push_back(read_status(fd));
    return statuses;
  }

 private:
  static bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The status of the answer's status line, once the line is in; 0 when it never comes.
  static int read_status(int fd) {
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return 0;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
    return std::stoi(answer.substr(9, 3));
  }

  std::string body_;
  std::vector<int> fds_;
  std::size_t connected_ = 0;
  std::size_t bodies_sent_ = 0;
};

}  // namespace tarnex_testing
