#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "tarnex/json/record.h"

namespace tarnex_protocol {

// One signed task as the controller sends it. `payload_hash` is the canonical payload text
// itself, not a digest. The signature covers that text together with every other member here
// but itself and the limits of the task body that comes with it (time-out, output cap, the
// runbook's confirmation), so none of them can be changed on the way.
struct SignedTaskEnvelopeWire {
  std::string job_id;
  std::string task_id;
  std::string target_agent_id;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::string nonce;
  std::string payload_hash;
  std::string signature;

  friend bool operator==(const SignedTaskEnvelopeWire&, const SignedTaskEnvelopeWire&) = default;
};

struct CommandTaskWire {
  std::string program;
  std::vector<std::string> args;
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_output_bytes = 0;

  friend bool operator==(const CommandTaskWire&, const CommandTaskWire&) = default;
};

struct DriftCheckTaskWire {
  std::string policy_document;

  friend bool operator==(const DriftCheckTaskWire&, const DriftCheckTaskWire&) = default;
};

struct RunbookExecutionTaskWire {
  std::string runbook_document;
  std::uint64_t timeout_ms = 0;
  bool confirmed_high_risk = false;

  friend bool operator==(const RunbookExecutionTaskWire&,
                         const RunbookExecutionTaskWire&) = default;
};

// The body of a task assignment: {"kind":"command","payload":{...}}.
struct TaskWire {
  using Command = CommandTaskWire;
  using DriftCheck = DriftCheckTaskWire;
  using RunbookExecution = RunbookExecutionTaskWire;
  using Variant = std::variant<Command, DriftCheck, RunbookExecution>;

  TaskWire() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  TaskWire(T&& body) : value(std::forward<T>(body)) {}

  Variant value;

  friend bool operator==(const TaskWire&, const TaskWire&) = default;
};

enum class OutputStream { Stdout, Stderr };

struct WireLabel {
  std::string key;
  std::string value;

  friend bool operator==(const WireLabel&, const WireLabel&) = default;
};

}  // namespace tarnex_protocol

template <>
struct tarnex_json::RecordTraits<tarnex_protocol::SignedTaskEnvelopeWire> {
  using T = tarnex_protocol::SignedTaskEnvelopeWire;
  static constexpr std::string_view name = "SignedTaskEnvelopeWire";
  static constexpr auto fields = std::make_tuple(
      field("job_id", &T::job_id), field("task_id", &T::task_id),
      field("target_agent_id", &T::target_agent_id), field("issued_at_ms", &T::issued_at_ms),
      field("expires_at_ms", &T::expires_at_ms), field("nonce", &T::nonce),
      field("payload_hash", &T::payload_hash), field("signature", &T::signature));
};

template <>
struct tarnex_json::RecordTraits<tarnex_protocol::CommandTaskWire> {
  using T = tarnex_protocol::CommandTaskWire;
  static constexpr std::string_view name = "CommandTaskWire";
  static constexpr auto fields =
      std::make_tuple(field("program", &T::program), field("args", &T::args),
                      field("timeout_ms", &T::timeout_ms),
                      field("max_output_bytes", &T::max_output_bytes));
};

template <>
struct tarnex_json::RecordTraits<tarnex_protocol::DriftCheckTaskWire> {
  using T = tarnex_protocol::DriftCheckTaskWire;
  static constexpr std::string_view name = "DriftCheckTaskWire";
  static constexpr auto fields = std::make_tuple(field("policy_document", &T::policy_document));
};

template <>
struct tarnex_json::RecordTraits<tarnex_protocol::RunbookExecutionTaskWire> {
  using T = tarnex_protocol::RunbookExecutionTaskWire;
  static constexpr std::string_view name = "RunbookExecutionTaskWire";
  static constexpr auto fields =
      std::make_tuple(field("runbook_document", &T::runbook_document),
                      field("timeout_ms", &T::timeout_ms),
                      field("confirmed_high_risk", &T::confirmed_high_risk));
};

template <>
struct tarnex_json::RecordTraits<tarnex_protocol::WireLabel> {
  using T = tarnex_protocol::WireLabel;
  static constexpr std::string_view name = "WireLabel";
  static constexpr auto fields = std::make_tuple(field("key", &T::key), field("value", &T::value));
};

template <>
struct tarnex_json::AdjacentEnumTraits<tarnex_protocol::TaskWire> {
  static constexpr std::string_view name = "TaskWire";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::string_view content_key = "payload";
  static constexpr std::array<std::string_view, 3> tags{"command", "drift_check",
                                                        "runbook_execution"};
  static constexpr std::array<std::string_view, 3> variant_names{"Command", "DriftCheck",
                                                                 "RunbookExecution"};
  static constexpr std::array<VariantForm, 3> forms{VariantForm::Newtype, VariantForm::Newtype,
                                                    VariantForm::Newtype};
  static auto& variant(tarnex_protocol::TaskWire& t) { return t.value; }
  static const auto& variant(const tarnex_protocol::TaskWire& t) { return t.value; }
};

template <>
struct tarnex_json::WordEnumTraits<tarnex_protocol::OutputStream> {
  static constexpr std::string_view name = "OutputStream";
  static constexpr std::array<std::string_view, 2> words{"stdout", "stderr"};
  static constexpr std::array<tarnex_protocol::OutputStream, 2> values{
      tarnex_protocol::OutputStream::Stdout, tarnex_protocol::OutputStream::Stderr};
};
