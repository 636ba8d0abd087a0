// The agent's side of a task assignment, from hostile input. The first byte picks one of two
// checks:
//
// even: the rest is one text frame read by the agent after its snapshots. Nothing in it can be
//   signed by the controller's key, so nothing may run: the agent sends at most one message,
//   and only a security event.
// odd: the rest describes two task bodies. The first is signed for this agent exactly as the
//   controller signs (when the controller would sign it at all); the agent must accept it.
//   Then the signature and envelope are sent with the second body, and the agent must refuse
//   it unless the body is the same, limits included: a signature covers one task, never two.
//
// No task ever runs here: the even inputs carry no valid signature, and the odd ones stop at
// the envelope check.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/application/payload.h"
#include "tarnex/cli/agent/agent_files.h"
#include "tarnex/cli/agent/session.h"
#include "tarnex/cli/agent/ws_connection.h"
#include "tarnex/core/identity.h"
#include "tarnex/protocol/codec.h"
#include "tarnex/runner/envelope.h"

namespace {

using tarnex_protocol::TaskWire;
using tarnex_protocol::WirePayload;

constexpr std::string_view kAgentId = "agent-fuzz";

const tarnex_core::identity::AgentKeyPair& controller_keys() {
  static const auto pair = [] {
    std::array<std::uint8_t, tarnex_core::identity::kKeyBytes> seed{};
    seed.fill(7);
    auto made = tarnex_core::identity::key_pair_from_seed(seed);
    if (!made) std::abort();
    return *made;
  }();
  return pair;
}

// Hands the agent one frame and keeps what it sends.
class OneFrameConnection : public tarnex_cli::AgentWsConnection {
 public:
  explicit OneFrameConnection(std::string frame) : frame_(std::move(frame)) {}

  tarnex::Result<void, tarnex_cli::CliError> send_text(std::string_view text) override {
    sent.emplace_back(text);
    return {};
  }
  tarnex::Result<tarnex_cli::WsFrame, tarnex_cli::CliError> read_frame() override {
    if (read_) return tarnex::Err(tarnex_cli::CliError::http("websocket closed"));
    read_ = true;
    return tarnex_cli::WsFrame{tarnex_cli::WsFrame::Kind::Text, frame_};
  }

  tarnex::Result<tarnex_cli::PeerEnding, tarnex_cli::CliError> await_peer_ending(std::chrono::milliseconds) override {
    return tarnex_cli::PeerEnding::CloseFrame;
  }

  std::vector<std::string> sent;

 private:
  std::string frame_;
  bool read_ = false;
};

void check_frame(std::string_view frame) {
  tarnex_cli::LocalAgentConfig config;
  config.agent_id = std::string(kAgentId);
  OneFrameConnection connection{std::string(frame)};
  tarnex_runner::NonceReplayGuard guard;
  (void)tarnex_cli::read_and_handle_task_assignment(connection, config, "corr-fuzz", controller_keys().public_key_hex,
                                                    guard);
  if (connection.sent.size() > 1) std::abort();
  for (const auto& text : connection.sent) {
    auto message = tarnex_protocol::decode_message(text);
    if (!message || message->payload.get_if<WirePayload::SecurityEvent>() == nullptr) std::abort();
  }
}

TaskWire task_from(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      tarnex_protocol::CommandTaskWire command;
      command.program = input.ConsumeRandomLengthString(64);
      const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 4);
      for (std::size_t i = 0; i < count; ++i) command.args.push_back(input.ConsumeRandomLengthString(64));
      command.timeout_ms = input.ConsumeIntegralInRange<std::uint64_t>(1000, 1001);
      command.max_output_bytes = input.ConsumeIntegralInRange<std::uint64_t>(0, 1);
      return command;
    }
    case 1: {
      std::string document = input.ConsumeRandomLengthString(256);
      const std::uint64_t timeout_ms = input.ConsumeIntegralInRange<std::uint64_t>(1000, 1001);
      return tarnex_protocol::RunbookExecutionTaskWire{std::move(document), timeout_ms, input.ConsumeBool()};
    }
    default:
      return tarnex_protocol::DriftCheckTaskWire{input.ConsumeRandomLengthString(256)};
  }
}

std::string canonical(const TaskWire& task, std::uint64_t index) {
  if (const auto* command = std::get_if<tarnex_protocol::CommandTaskWire>(&task.value)) {
    return tarnex_application::command_payload_hash(command->program, command->args, kAgentId, index);
  }
  if (const auto* runbook = std::get_if<tarnex_protocol::RunbookExecutionTaskWire>(&task.value)) {
    return tarnex_application::runbook_payload_hash(runbook->runbook_document, kAgentId, index);
  }
  return tarnex_application::drift_check_payload_hash(std::get<tarnex_protocol::DriftCheckTaskWire>(task.value).policy_document,
                                                      kAgentId, index);
}

void check_substitution(FuzzedDataProvider& input) {
  const std::uint64_t index = input.ConsumeIntegralInRange<std::uint64_t>(0, 3);
  const TaskWire signed_task = task_from(input);
  const TaskWire sent_task = task_from(input);

  // The controller refuses to sign a command whose text another command shares.
  if (const auto* command = std::get_if<tarnex_protocol::CommandTaskWire>(&signed_task.value);
      command != nullptr && tarnex_application::command_payload_ambiguity(command->program, command->args)) {
    return;
  }
  const std::string payload = canonical(signed_task, index);
  auto agent = tarnex_domain::agent::AgentId::new_(std::string(kAgentId));
  if (!agent) std::abort();
  const auto now = std::chrono::system_clock::now();
  tarnex_domain::job::TaskEnvelope envelope{"job-fuzz", "task-fuzz", *agent, "nonce-fuzz", payload, std::nullopt,
                                            now, now + std::chrono::minutes(5)};
  auto signature = tarnex_core::identity::sign_challenge(controller_keys().private_key_hex,
                                                         tarnex_runner::received_task_text(envelope, signed_task));
  if (!signature) std::abort();
  envelope.signature = *signature;

  tarnex_runner::NonceReplayGuard first_guard;
  if (!tarnex_runner::verify_signed_envelope_once(envelope, signed_task, *agent, now, controller_keys().public_key_hex,
                                                  first_guard)) {
    std::abort();
  }
  tarnex_runner::NonceReplayGuard second_guard;
  const bool accepted = tarnex_runner::verify_signed_envelope_once(envelope, sent_task, *agent, now,
                                                                   controller_keys().public_key_hex, second_guard)
                            .has_value();
  if (accepted && !(signed_task == sent_task)) {
    std::fprintf(stderr, "a signature over \"%s\" passed for another task\n", payload.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1U) == 0) {
    check_frame(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    FuzzedDataProvider input(data + 1, size - 1);
    check_substitution(input);
  }
  return 0;
}
