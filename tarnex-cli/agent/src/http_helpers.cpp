#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tarnex/base/text.h"
#include "tarnex/cli/agent/http.h"

namespace tarnex_cli {

namespace {

CliError last_os_error() { return CliError::io(std::error_code(errno, std::generic_category())); }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

tarnex::Result<void, CliError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tarnex::Err(last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tarnex::Result<std::string, CliError> read_to_end(int fd) {
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tarnex::Err(last_os_error());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

tarnex::Result<std::string, CliError> body_of_ok_response(std::string_view response) {
  if (!response.starts_with("HTTP/1.1 200")) {
    return tarnex::Err(CliError::http(std::string(response.substr(0, response.find("\r\n")))));
  }
  const std::size_t blank = response.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::string();
  return std::string(response.substr(blank + 4));
}

tarnex::Result<std::string, HttpFailure> http_exchange_url(std::string_view url, std::string_view method,
                                                           std::string_view path, std::string_view token,
                                                           const std::optional<std::string>& body) {
  auto unsent = [](CliError error) { return HttpFailure{std::move(error), RequestReach::NotSent}; };
  const ControllerEndpoint endpoint = TARNEX_TRY_MAP(parse_controller_url(url), unsent);
  warn_if_insecure_http_endpoint(endpoint);
  const HttpClient client = TARNEX_TRY_MAP(http_client(std::nullopt), unsent);
  std::vector<HttpHeader> headers{{"authorization", "Bearer " + std::string(token)}};
  const bool has_body = body && !body->empty();
  if (has_body) headers.push_back({"content-type", "application/json"});
  const HttpResponse response =
      TARNEX_TRY(client.exchange(endpoint, method, path, headers, has_body ? std::string_view(*body) : ""));
  return "HTTP/1.1 " + std::to_string(response.status) + " " +
         std::string(http_reason_phrase(response.status).value_or("Unknown")) +
         "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n" +
         response.body;
}

tarnex::Result<std::string, CliError> http_request_url(std::string_view url, std::string_view method,
                                                       std::string_view path, std::string_view token,
                                                       const std::optional<std::string>& body) {
  return TARNEX_TRY_MAP(http_exchange_url(url, method, path, token, body),
                        [](HttpFailure failed) { return std::move(failed.error); });
}

tarnex::Result<std::string, CliError> http_get_url(std::string_view url, std::string_view path,
                                                   std::string_view token) {
  const std::string response = TARNEX_TRY(http_request_url(url, "GET", path, token, std::nullopt));
  return body_of_ok_response(response);
}

tarnex::Result<std::string, CliError> http_request(std::uint16_t port, std::string_view method, std::string_view path,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<std::string>& body) {
  std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\n";
  if (token) text += "Authorization: Bearer " + *token + "\r\n";
  const bool has_body = body && !body->empty();
  if (has_body) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (has_body) text += *body;

  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return tarnex::Err(last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return tarnex::Err(last_os_error());
  }
  TARNEX_TRY(write_all(socket.fd(), text));
  std::string response = TARNEX_TRY(read_to_end(socket.fd()));
  if (!tarnex_base::text::is_valid_utf8(response)) {
    return tarnex::Err(CliError::io("response from 127.0.0.1:" + std::to_string(port) + " is not valid UTF-8"));
  }
  return response;
}

tarnex::Result<std::string, CliError> http_get(std::uint16_t port, std::string_view path,
                                               const std::optional<std::string>& token) {
  const std::string response = TARNEX_TRY(http_request(port, "GET", path, token, std::nullopt));
  return body_of_ok_response(response);
}

}  // namespace tarnex_cli
