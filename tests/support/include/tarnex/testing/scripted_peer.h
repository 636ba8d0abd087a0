#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarnex/testing/test_certs.h"

// A controller stand-in for tests: it listens on 127.0.0.1 on a port of its own, takes one
// connection per scripted handler, in order, and lets each handler speak HTTP and WebSocket
// by hand, so that tests can send exactly the answers and faults they need.
namespace tarnex_cli_test {

struct PeerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // The next HTTP request, or nothing when the client closed or sent something else.
  virtual std::optional<PeerRequest> read_request() = 0;
  virtual void write(std::string_view raw) = 0;
  // A raw HTTP answer with a body and "Connection: close".
  void respond(unsigned status, std::string_view reason, std::string_view body);
  // Answers the last request with 101 and speaks WebSocket from then on.
  virtual bool accept_websocket() = 0;
  // The next data message, or nothing once the connection is closed or broken.
  virtual std::optional<std::string> ws_read() = 0;
  virtual void ws_write(std::string_view text) = 0;
  virtual void ws_write_binary(std::string_view data) = 0;
  virtual void ws_ping(std::string_view data) = 0;
  // Sends a close frame and waits for the client's; true when the closing handshake completed.
  virtual bool ws_close(std::string_view reason) = 0;
  // Waits until the client drops the connection (or a bounded time passes); true if it did.
  virtual bool wait_for_client_close() = 0;
  // Ends the connection with a reset (RST) at once, as a crashed host's kernel may. Returning
  // from the handler instead ends it with a plain end of stream, and over TLS without
  // close_notify, as a killed process does.
  virtual void reset() = 0;
};

enum class PeerTransport { Plain, Tls };

class ScriptedPeer {
 public:
  using Handler = std::function<void(PeerConnection&)>;

  ScriptedPeer(PeerTransport transport, std::vector<Handler> handlers, const TestPki* pki = nullptr);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" or "https://..." for TLS.
  std::string url() const;
  // Waits for the script to end; false when it did not end within a bounded time.
  bool finish();
  // How many connections the script has taken so far.
  int accepted() const { return accepted_.load(); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  PeerTransport transport_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace tarnex_cli_test
