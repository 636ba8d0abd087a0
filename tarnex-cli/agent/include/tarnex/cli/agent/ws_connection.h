#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/cli/agent/endpoint.h"
#include "tarnex/cli/cli_error.h"

// The agent's WebSocket connection to its controller, behind an interface of plain types so
// that the session and the task handlers neither see Boost nor need a network in their tests.
namespace tarnex_cli {

struct WsFrame {
  // Ping and pong frames never show here: the connection answers and skips them.
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  // The payload of a data frame, or the reason text of a close frame (empty without one).
  std::string data;
};

// How the controller answered the agent's last message of a session.
enum class PeerEnding {
  CloseFrame,   // its close frame, which the connection answered with its own
  EndOfStream,  // the stream ended without a close frame (a TLS stream cut without close_notify too)
  DataFrame,    // another message instead of the close
  Silence,      // nothing within the limit
};

class AgentWsConnection {
 public:
  virtual ~AgentWsConnection() = default;
  // Sends one text frame, flushed at once.
  virtual tarnex::Result<void, CliError> send_text(std::string_view text) = 0;
  // The next data or close frame. A read failure, a connection dropped without a close frame
  // included, is CliError::Http with the connection's text.
  virtual tarnex::Result<WsFrame, CliError> read_frame() = 0;
  // Waits at most `limit` for the controller to end the session. A read failure other than a
  // plain end of the stream (a reset, a broken TLS record) is CliError::Http with its text.
  virtual tarnex::Result<PeerEnding, CliError> await_peer_ending(std::chrono::milliseconds limit) = 0;
};

inline constexpr std::chrono::milliseconds kWebSocketReadTimeout{60'000};
inline constexpr std::chrono::milliseconds kWebSocketConnectTimeout{60'000};
inline constexpr int kMaxWebSocketRedirects = 3;

struct WsConnectOptions {
  // A read that gets nothing for this long fails with "websocket read timed out", and a send
  // that the controller does not take in for this long with "websocket write timed out".
  std::chrono::milliseconds read_timeout = kWebSocketReadTimeout;
  // Connecting, the TLS handshake and the upgrade together fail after this long.
  std::chrono::milliseconds connect_timeout = kWebSocketConnectTimeout;
};

// "wss://" or "ws://", the display host, the port always written and "/api/agents/ws".
std::string agent_websocket_url(const ControllerEndpoint& endpoint);

// Opens "/api/agents/ws" on the controller. Without a CA file the public roots are trusted and
// up to three redirect answers to the upgrade are followed (never from TLS to plain text); with
// one, only the file's certificates are trusted and any answer but 101 fails.
tarnex::Result<std::unique_ptr<AgentWsConnection>, CliError> connect_agent_websocket(
    const ControllerEndpoint& endpoint, const std::optional<std::filesystem::path>& tls_ca_cert,
    const WsConnectOptions& options = {});

}  // namespace tarnex_cli
