#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tarnex/cli/agent/agent_files.h"
#include "tarnex/cli/agent/ws_connection.h"
#include "tarnex/protocol/codec.h"

namespace tarnex_cli_test {

// A connection without a network: frames to read are queued by the test, and every message
// sent is decoded and kept. One chosen send can fail.
class FakeConnection final : public tarnex_cli::AgentWsConnection {
 public:
  tarnex::Result<void, tarnex_cli::CliError> send_text(std::string_view text) override {
    if (fail_send_at && *fail_send_at == attempts_++) return tarnex::Err(tarnex_cli::CliError::http("Broken pipe"));
    auto message = tarnex_protocol::decode_message(text);
    if (!message) {
      ADD_FAILURE() << "sent text does not decode: " << message.error().message();
      return {};
    }
    sent.push_back(std::move(*message));
    return {};
  }

  tarnex::Result<tarnex_cli::WsFrame, tarnex_cli::CliError> read_frame() override {
    if (incoming.empty()) return tarnex::Err(tarnex_cli::CliError::http("Connection reset by peer"));
    auto next = std::move(incoming.front());
    incoming.pop_front();
    return next;
  }

  // The queued endings first; then the next queued frame as the real connection would read it;
  // then silence.
  tarnex::Result<tarnex_cli::PeerEnding, tarnex_cli::CliError> await_peer_ending(std::chrono::milliseconds) override {
    using tarnex_cli::PeerEnding;
    if (!endings.empty()) {
      auto next = std::move(endings.front());
      endings.pop_front();
      return next;
    }
    if (incoming.empty()) return PeerEnding::Silence;
    auto next = std::move(incoming.front());
    incoming.pop_front();
    if (!next) return tarnex::Err(next.error());
    return next->kind == tarnex_cli::WsFrame::Kind::Close ? PeerEnding::CloseFrame : PeerEnding::DataFrame;
  }

  void queue_text(std::string text) { incoming.push_back(tarnex_cli::WsFrame{tarnex_cli::WsFrame::Kind::Text, std::move(text)}); }

  template <class T>
  const T* payload(std::size_t index) const {
    return index < sent.size() ? sent[index].payload.get_if<T>() : nullptr;
  }

  std::vector<tarnex_protocol::WireMessage> sent;
  std::deque<tarnex::Result<tarnex_cli::WsFrame, tarnex_cli::CliError>> incoming;
  std::deque<tarnex::Result<tarnex_cli::PeerEnding, tarnex_cli::CliError>> endings;
  std::optional<int> fail_send_at;

 private:
  int attempts_ = 0;
};

inline tarnex_cli::LocalAgentConfig test_agent_config() {
  return tarnex_cli::LocalAgentConfig{"http://127.0.0.1:1", std::nullopt, "agent-a", "", "", ""};
}

}  // namespace tarnex_cli_test
