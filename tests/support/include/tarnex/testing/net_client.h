#pragma once

// A small blocking client for tests of the real listener: plain or TLS connections to
// 127.0.0.1, raw HTTP/1.1 exchanges and WebSocket frames. Every read is bounded by a receive
// time-out, so a test that waits for something that never comes fails instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnex_testing {

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

class Connection {
 public:
  // `source`, when given, is the loopback address (127.x.y.z) the connection comes from.
  explicit Connection(std::uint16_t port, SSL_CTX* tls = nullptr, long timeout_seconds = 5,
                      const std::string& source = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool bound = true;
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      bound = ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = bound && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (connected_ && tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  // After a read that found nothing: whether the peer ended the connection (end of stream or
  // reset) rather than the receive time-out running out. Tells a dropped connection from a
  // server that merely stays silent.
  bool ended_by_peer() const { return ended_by_peer_; }

  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const long n = ssl_ != nullptr ? SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent))
                                     : ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Up to `max` bytes appended to `buffer_`; false at end of stream, error or time-out.
  bool fill(std::size_t max = 65536) {
    std::string chunk(max, '\0');
    errno = 0;
    const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk.data(), static_cast<int>(max))
                                   : ::recv(fd_, chunk.data(), max, 0);
    if (n <= 0) {
      ended_by_peer_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return false;
    }
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  // One response: head, then a body of its Content-Length. None when the connection ends first.
  std::optional<HttpAnswer> read_response(bool head_only = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpAnswer answer;
    answer.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    answer.status = std::stoi(answer.head.substr(9, 3));
    std::size_t length = 0;
    if (auto value = header("content-length", answer.head)) length = std::stoul(*value);
    if (head_only) length = 0;
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }

  // True when the server closes the connection (or resets it) before the time-out.
  bool closed_by_peer() {
    for (int i = 0; i < 1000; ++i) {
      std::string chunk(4096, '\0');
      const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk.data(), 4096) : ::recv(fd_, chunk.data(), 4096, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET || ssl_ != nullptr;
    }
    return false;
  }

  // Whether the server sent something (or ended the connection) within `timeout_ms`, without
  // reading it.
  bool wait_readable(int timeout_ms) {
    if (!buffer_.empty()) return true;
    pollfd fd{fd_, POLLIN, 0};
    return ::poll(&fd, 1, timeout_ms) > 0;
  }

  // Whether the server ends the connection (a FIN or a reset) within `timeout_ms`, seen without
  // reading anything it sent before.
  bool hung_up_within(int timeout_ms) {
    pollfd fd{fd_, POLLRDHUP, 0};
    return ::poll(&fd, 1, timeout_ms) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Ends the connection with a reset, as a peer that goes away without reading does.
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

  // The value of a header in a response head, by lower-case name.
  static std::optional<std::string> header(const std::string& name, const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at + 3 + name.size();
    while (head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }

  // ---- WebSocket (client side: frames are masked) ----

  bool websocket_upgrade(const std::string& path = "/api/agents/ws") {
    auto answer = websocket_upgrade_answer(path);
    return answer && answer->status == 101;
  }

  // The head of the answer to an upgrade request on `path` (its body is left unread), so that a
  // refusal can be told apart by its status and headers; none when the connection ends first.
  std::optional<HttpAnswer> websocket_upgrade_answer(const std::string& path = "/api/agents/ws") {
    send("GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    return read_response(true);
  }

  bool send_frame(std::uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return send(frame);
  }
  bool send_text(const std::string& text) { return send_frame(0x1, text); }

  struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
  };
  // The next frame from the server; none when the connection ends first.
  std::optional<Frame> read_frame() {
    while (buffer_.size() < 2) {
      if (!fill()) return std::nullopt;
    }
    std::size_t length = static_cast<std::uint8_t>(buffer_[1]) & 0x7F;
    std::size_t offset = 2;
    if (length == 126 || length == 127) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      while (buffer_.size() < 2 + bytes) {
        if (!fill()) return std::nullopt;
      }
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<std::uint8_t>(buffer_[2 + i]);
      offset += bytes;
    }
    while (buffer_.size() < offset + length) {
      if (!fill()) return std::nullopt;
    }
    Frame frame{static_cast<std::uint8_t>(buffer_[0] & 0x0F), buffer_.substr(offset, length)};
    buffer_.erase(0, offset + length);
    return frame;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool ended_by_peer_ = false;
  std::string buffer_;
};

}  // namespace tarnex_testing
