#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "tarnex/json/record.h"
#include "tarnex/protocol/task.h"

namespace tarnex_protocol {

inline constexpr std::uint16_t PROTOCOL_VERSION = 1;

// The kind of a message and its content. Written {"type":"<tag>","payload":{...}}, with no
// "payload" at all for auth_accepted. The alternatives stand in declaration order, so a
// kind's index is its place in `Variant`.
struct WirePayload {
  struct EnrollRequest {
    std::string agent_name;
    std::string token;
    std::string public_key;
    std::string fingerprint;
    std::vector<WireLabel> labels;
    friend bool operator==(const EnrollRequest&, const EnrollRequest&) = default;
  };
  struct EnrollResponse {
    std::string agent_id;
    std::string controller_public_key;
    std::string controller_fingerprint;
    friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
  };
  struct AgentHello {
    std::string agent_id;
    std::string fingerprint;
    friend bool operator==(const AgentHello&, const AgentHello&) = default;
  };
  struct AuthChallenge {
    std::string nonce;
    friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
  };
  struct AuthResponse {
    std::string nonce;
    std::string signature;
    friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
  };
  struct AuthAccepted {
    friend bool operator==(const AuthAccepted&, const AuthAccepted&) = default;
  };
  struct Heartbeat {
    std::string agent_id;
    std::string status;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct TaskAssignment {
    SignedTaskEnvelopeWire envelope;
    TaskWire task;
    friend bool operator==(const TaskAssignment&, const TaskAssignment&) = default;
  };
  struct OutputChunk {
    std::string job_id;
    std::string task_id;
    OutputStream stream = OutputStream::Stdout;
    std::uint64_t sequence = 0;
    std::string data;
    friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
  };
  struct TaskResult {
    std::string job_id;
    std::string task_id;
    std::int32_t exit_code = 0;
    friend bool operator==(const TaskResult&, const TaskResult&) = default;
  };
  struct SecurityEvent {
    std::string agent_id;
    std::string action;
    std::string detail;
    friend bool operator==(const SecurityEvent&, const SecurityEvent&) = default;
  };
  // `body` is a JSON document carried as a string; the protocol never looks inside it.
  struct FactsSnapshot {
    std::string agent_id;
    std::string body;
    friend bool operator==(const FactsSnapshot&, const FactsSnapshot&) = default;
  };
  struct MetricsSnapshot {
    std::string agent_id;
    std::string body;
    friend bool operator==(const MetricsSnapshot&, const MetricsSnapshot&) = default;
  };
  struct LogChunk {
    std::string agent_id;
    std::string line;
    friend bool operator==(const LogChunk&, const LogChunk&) = default;
  };
  struct DriftReport {
    std::string agent_id;
    std::string status;
    std::string expected;
    std::string actual;
    friend bool operator==(const DriftReport&, const DriftReport&) = default;
  };

  using Variant =
      std::variant<EnrollRequest, EnrollResponse, AgentHello, AuthChallenge, AuthResponse,
                   AuthAccepted, Heartbeat, TaskAssignment, OutputChunk, TaskResult,
                   SecurityEvent, FactsSnapshot, MetricsSnapshot, LogChunk, DriftReport>;

  WirePayload() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  WirePayload(T&& kind) : value(std::forward<T>(kind)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The wire tag of the kind held ("heartbeat", ...).
  std::string_view tag() const;

  Variant value;

  friend bool operator==(const WirePayload&, const WirePayload&) = default;
};

struct WireMessage {
  std::uint16_t protocol_version = PROTOCOL_VERSION;
  std::string message_id;
  std::string correlation_id;
  std::optional<std::string> agent_id;
  std::uint64_t timestamp_ms = 0;
  WirePayload payload;

  friend bool operator==(const WireMessage&, const WireMessage&) = default;
};

}  // namespace tarnex_protocol

// JSON descriptions of the message records.

#define TARNEX_PROTOCOL_RECORD(Type, ...)                        \
  template <>                                                    \
  struct tarnex_json::RecordTraits<tarnex_protocol::Type> {      \
    using T = tarnex_protocol::Type;                             \
    static constexpr std::string_view name = #Type;              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

TARNEX_PROTOCOL_RECORD(WirePayload::EnrollRequest, field("agent_name", &T::agent_name),
                       field("token", &T::token), field("public_key", &T::public_key),
                       field("fingerprint", &T::fingerprint), field("labels", &T::labels))
TARNEX_PROTOCOL_RECORD(WirePayload::EnrollResponse, field("agent_id", &T::agent_id),
                       field("controller_public_key", &T::controller_public_key),
                       field("controller_fingerprint", &T::controller_fingerprint))
TARNEX_PROTOCOL_RECORD(WirePayload::AgentHello, field("agent_id", &T::agent_id),
                       field("fingerprint", &T::fingerprint))
TARNEX_PROTOCOL_RECORD(WirePayload::AuthChallenge, field("nonce", &T::nonce))
TARNEX_PROTOCOL_RECORD(WirePayload::AuthResponse, field("nonce", &T::nonce),
                       field("signature", &T::signature))
TARNEX_PROTOCOL_RECORD(WirePayload::Heartbeat, field("agent_id", &T::agent_id),
                       field("status", &T::status))
TARNEX_PROTOCOL_RECORD(WirePayload::TaskAssignment, field("envelope", &T::envelope),
                       field("task", &T::task))
TARNEX_PROTOCOL_RECORD(WirePayload::OutputChunk, field("job_id", &T::job_id),
                       field("task_id", &T::task_id), field("stream", &T::stream),
                       field("sequence", &T::sequence), field("data", &T::data))
TARNEX_PROTOCOL_RECORD(WirePayload::TaskResult, field("job_id", &T::job_id),
                       field("task_id", &T::task_id), field("exit_code", &T::exit_code))
TARNEX_PROTOCOL_RECORD(WirePayload::SecurityEvent, field("agent_id", &T::agent_id),
                       field("action", &T::action), field("detail", &T::detail))
TARNEX_PROTOCOL_RECORD(WirePayload::FactsSnapshot, field("agent_id", &T::agent_id),
                       field("body", &T::body))
TARNEX_PROTOCOL_RECORD(WirePayload::MetricsSnapshot, field("agent_id", &T::agent_id),
                       field("body", &T::body))
TARNEX_PROTOCOL_RECORD(WirePayload::LogChunk, field("agent_id", &T::agent_id),
                       field("line", &T::line))
TARNEX_PROTOCOL_RECORD(WirePayload::DriftReport, field("agent_id", &T::agent_id),
                       field("status", &T::status), field("expected", &T::expected),
                       field("actual", &T::actual))
TARNEX_PROTOCOL_RECORD(WireMessage, field("protocol_version", &T::protocol_version),
                       field("message_id", &T::message_id),
                       field("correlation_id", &T::correlation_id),
                       optional_field("agent_id", &T::agent_id),
                       field("timestamp_ms", &T::timestamp_ms), field("payload", &T::payload))

#undef TARNEX_PROTOCOL_RECORD

template <>
struct tarnex_json::AdjacentEnumTraits<tarnex_protocol::WirePayload> {
  static constexpr std::string_view name = "WirePayload";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::string_view content_key = "payload";
  static constexpr std::array<std::string_view, 15> tags{
      "enroll_request",   "enroll_response", "agent_hello",    "auth_challenge",
      "auth_response",    "auth_accepted",   "heartbeat",      "task_assignment",
      "output_chunk",     "task_result",     "security_event", "facts_snapshot",
      "metrics_snapshot", "log_chunk",       "drift_report"};
  static constexpr std::array<std::string_view, 15> variant_names{
      "EnrollRequest",   "EnrollResponse", "AgentHello",    "AuthChallenge",
      "AuthResponse",    "AuthAccepted",   "Heartbeat",     "TaskAssignment",
      "OutputChunk",     "TaskResult",     "SecurityEvent", "FactsSnapshot",
      "MetricsSnapshot", "LogChunk",       "DriftReport"};
  static constexpr std::array<VariantForm, 15> forms = [] {
    std::array<VariantForm, 15> f{};
    f.fill(VariantForm::StructObject);
    f[5] = VariantForm::Unit;
    return f;
  }();
  static auto& variant(tarnex_protocol::WirePayload& p) { return p.value; }
  static const auto& variant(const tarnex_protocol::WirePayload& p) { return p.value; }
};
