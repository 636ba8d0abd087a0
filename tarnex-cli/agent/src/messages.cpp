// The messages the agent sends after its handshake, and the one read that may bring a task.

#include "tarnex/base/time.h"
#include "tarnex/cli/agent/session.h"
#include "tarnex/core/id.h"
#include "tarnex/json/writer.h"
#include "tarnex/protocol/codec.h"

namespace tarnex_cli {

namespace {

using tarnex_protocol::WirePayload;

// Larger buffers are given back after their message: a rare huge message must not stay resident.
constexpr std::size_t kKeptEncodeBufferBytes = 1u << 20;

tarnex::Result<tarnex_domain::job::TaskEnvelope, CliError> envelope_from_wire(
    const tarnex_protocol::SignedTaskEnvelopeWire& wire) {
  using tarnex_domain::job::non_empty;
  auto job_error = [](const tarnex_domain::job::JobError& e) { return CliError::http(e.message()); };
  auto agent_error = [](const tarnex_domain::agent::AgentError& e) { return CliError::http(e.message()); };
  std::string job_id = TARNEX_TRY_MAP(non_empty(wire.job_id, "job id"), job_error);
  std::string task_id = TARNEX_TRY_MAP(non_empty(wire.task_id, "task id"), job_error);
  auto agent_id = TARNEX_TRY_MAP(tarnex_domain::agent::AgentId::new_(wire.target_agent_id), agent_error);
  const auto issued_at = tarnex_base::time::from_epoch_millis(wire.issued_at_ms);
  const auto expires_at = tarnex_base::time::from_epoch_millis(wire.expires_at_ms);
  std::string nonce = TARNEX_TRY_MAP(non_empty(wire.nonce, "task nonce"), job_error);
  std::string signature = TARNEX_TRY_MAP(non_empty(wire.signature, "task signature"), job_error);
  return tarnex_domain::job::TaskEnvelope{std::move(job_id), std::move(task_id), std::move(agent_id),
                                          std::move(nonce),  wire.payload_hash, std::move(signature),
                                          issued_at,         expires_at};
}

tarnex_protocol::OutputStream wire_stream(tarnex_runner::OutputStream stream) {
  return stream == tarnex_runner::OutputStream::Stdout ? tarnex_protocol::OutputStream::Stdout
                                                      : tarnex_protocol::OutputStream::Stderr;
}

}  // namespace

tarnex::Result<void, CliError> send_agent_message(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                  std::string_view correlation_id, WirePayload payload) {
  std::string message_id = TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid("msg"), CliError::identity);
  tarnex_protocol::WireMessage message{tarnex_protocol::PROTOCOL_VERSION,
                                       std::move(message_id),
                                       std::string(correlation_id),
                                       config.agent_id,
                                       tarnex_base::time::epoch_millis(std::chrono::system_clock::now()),
                                       std::move(payload)};
  // One buffer per thread for the encoded text: a task streams thousands of messages, and a
  // fresh buffer for each would make the allocator hand memory back and forth with the system.
  thread_local std::string buffer;
  auto encoded = tarnex_protocol::encode_message_into(message, buffer);
  if (!encoded) return tarnex::Err(CliError::http(encoded.error().message()));
  auto sent = connection.send_text(buffer);
  if (buffer.capacity() > kKeptEncodeBufferBytes) std::string().swap(buffer);
  return sent;
}

tarnex::Result<void, CliError> send_facts_snapshot(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                   std::string_view correlation_id, const HostSources& host) {
  std::string body = tarnex_json::write_compact(collect_local_facts(host), tarnex_json::KeyOrder::SortedByBytes);
  return send_agent_message(connection, config, correlation_id,
                            WirePayload::FactsSnapshot{config.agent_id, std::move(body)});
}

tarnex::Result<void, CliError> send_metrics_snapshot(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                     std::string_view correlation_id, const HostSources& host) {
  std::string body = tarnex_json::write_compact(collect_local_metrics(host), tarnex_json::KeyOrder::SortedByBytes);
  return send_agent_message(connection, config, correlation_id,
                            WirePayload::MetricsSnapshot{config.agent_id, std::move(body)});
}

tarnex::Result<void, CliError> send_agent_output_chunk(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                       std::string_view correlation_id,
                                                       const tarnex_domain::job::TaskEnvelope& envelope,
                                                       tarnex_runner::CommandOutputChunk chunk) {
  return send_agent_message(connection, config, correlation_id,
                            WirePayload::OutputChunk{envelope.job_id, envelope.task_id, wire_stream(chunk.stream),
                                                     chunk.sequence, std::move(chunk.data)});
}

tarnex::Result<void, CliError> send_agent_task_result(AgentWsConnection& connection, const LocalAgentConfig& config,
                                                      std::string_view correlation_id,
                                                      const tarnex_domain::job::TaskEnvelope& envelope,
                                                      std::int32_t exit_code) {
  return send_agent_message(connection, config, correlation_id,
                            WirePayload::TaskResult{envelope.job_id, envelope.task_id, exit_code});
}

tarnex::Result<void, CliError> send_agent_security_event(AgentWsConnection& connection,
                                                         const LocalAgentConfig& config,
                                                         std::string_view correlation_id, std::string detail) {
  return send_agent_message(connection, config, correlation_id,
                            WirePayload::SecurityEvent{config.agent_id, "task_verification_failed", std::move(detail)});
}

tarnex_runner::NonceReplayGuard& process_nonce_guard() {
  static tarnex_runner::NonceReplayGuard guard;
  return guard;
}

tarnex::Result<FinalReadOutcome, CliError> read_and_handle_task_assignment(AgentWsConnection& connection,
                                                               const LocalAgentConfig& config,
                                                               std::string_view correlation_id,
                                                               std::string_view verification_key,
                                                               tarnex_runner::NonceReplayGuard& guard) {
  const WsFrame frame = TARNEX_TRY(connection.read_frame());
  // The controller closing the session here is its normal end when it has no task.
  if (frame.kind == WsFrame::Kind::Close) return FinalReadOutcome::NoTask;
  auto message = tarnex_protocol::decode_message(frame.data);
  if (!message) return tarnex::Err(CliError::http(message.error().message()));
  const auto* assignment = message->payload.get_if<WirePayload::TaskAssignment>();
  if (assignment == nullptr) return FinalReadOutcome::NoTask;

  const tarnex_domain::job::TaskEnvelope envelope = TARNEX_TRY(envelope_from_wire(assignment->envelope));
  const auto me = TARNEX_TRY_MAP(tarnex_domain::agent::AgentId::new_(config.agent_id),
                                 [](const tarnex_domain::agent::AgentError& e) { return CliError::http(e.message()); });
  auto checked = tarnex_runner::verify_signed_envelope_once(envelope, assignment->task, me,
                                                            std::chrono::system_clock::now(), verification_key, guard);
  if (!checked) {
    TARNEX_TRY(send_agent_security_event(connection, config, correlation_id, checked.error().message()));
    return FinalReadOutcome::TaskAnswered;
  }

  TARNEX_TRY(std::visit(
      [&](const auto& task) -> tarnex::Result<void, CliError> {
        using Task = std::decay_t<decltype(task)>;
        if constexpr (std::is_same_v<Task, tarnex_protocol::CommandTaskWire>) {
          return run_signed_command_task(connection, config, correlation_id, envelope, task);
        } else if constexpr (std::is_same_v<Task, tarnex_protocol::RunbookExecutionTaskWire>) {
          return run_signed_runbook_task(connection, config, correlation_id, envelope, task);
        } else {
          return run_signed_drift_check_task(connection, config, correlation_id, envelope, task);
        }
      },
      assignment->task.value));
  return FinalReadOutcome::TaskAnswered;
}

tarnex::Result<void, CliError> await_task_confirmation(AgentWsConnection& connection,
                                                       std::chrono::milliseconds limit) {
  static constexpr std::string_view kUnconfirmed = "controller did not confirm the task result";
  auto ending = connection.await_peer_ending(limit);
  if (!ending) return tarnex::Err(CliError::http(std::string(kUnconfirmed) + ": " + ending.error().text()));
  switch (*ending) {
    case PeerEnding::CloseFrame:
      return {};
    case PeerEnding::EndOfStream:
    case PeerEnding::DataFrame:
    case PeerEnding::Silence:
      break;
  }
  // A controller that was killed, or that failed to store the answer, drops the connection
  // without a close frame: the kernel's end of stream, or a TLS stream cut without close_notify,
  // says nothing about the answer. A message in place of the close is no confirmation either.
  return tarnex::Err(CliError::http(std::string(kUnconfirmed)));
}

}  // namespace tarnex_cli
