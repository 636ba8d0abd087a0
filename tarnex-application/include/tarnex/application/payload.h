#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnex/domain/job.h"

// The canonical texts of a task. Despite the names no digest is taken: the payload text itself
// is stored as the envelope's payload_hash and rebuilt by the agent before it runs a task. Its
// parts are joined without escaping, in the form both peers and the stored assignments already
// use. The signature covers more than that text: signed_task_text adds every envelope member
// and body limit the agent relies on.
namespace tarnex_application {

// The character that joins command arguments in the payload text.
inline constexpr std::string_view kArgumentSeparator = "\x1f";

// "command:{index}:{agent}:{program}:{args joined by U+001F}"; no arguments leave the last
// part empty.
std::string command_payload_hash(const tarnex_domain::job::CommandTask& task, std::string_view agent_id,
                                 std::uint64_t index);
std::string command_payload_hash(std::string_view program, std::span<const std::string> args,
                                 std::string_view agent_id, std::uint64_t index);
// Because nothing is escaped, some commands share their text with another: "x:" with ["y"] and
// "x" with [":y"]; ["a", "b"] and ["a\x1fb"]; no arguments and one empty argument. A signature
// over such a text would vouch for both, so these commands are never signed nor run. Returns
// why the command cannot be told apart from another, or none when its text is its own.
std::optional<std::string_view> command_payload_ambiguity(std::string_view program, std::span<const std::string> args);

// "runbook:{index}:{agent}:{document}", the document byte for byte.
std::string runbook_payload_hash(std::string_view runbook_document, std::string_view agent_id, std::uint64_t index);
// "drift_check:{index}:{agent}:{document}", the document byte for byte.
std::string drift_check_payload_hash(std::string_view policy_document, std::string_view agent_id,
                                     std::uint64_t index);

// What a task's body tells the agent to obey, beside its payload text. A kind whose body has no
// such member leaves it unset, and the signed text writes it as an empty value, which no set
// value produces.
struct TaskBodyLimits {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_output_bytes;
  std::optional<bool> confirmed_high_risk;

  bool operator==(const TaskBodyLimits&) const = default;
};

// The members each kind's body carries; the controller signs and the agent checks through these
// so that both agree on which members a kind has.
TaskBodyLimits command_task_limits(std::uint64_t timeout_ms, std::uint64_t max_output_bytes);
TaskBodyLimits runbook_task_limits(std::uint64_t timeout_ms, bool confirmed_high_risk);
TaskBodyLimits drift_check_task_limits();

// The first line of the signed text. A later form of the text gets a new tag, so that a
// signature over one form never verifies as another.
inline constexpr std::string_view kSignedTaskTextTag = "corvath-task-v2";

// The text a task's signature covers: the tag line, then one "{name}={length}:{value}" line per
// member, in this order: payload (the envelope's payload_hash), job_id, task_id,
// target_agent_id, nonce, issued_at_ms, expires_at_ms, timeout_ms, max_output_bytes,
// confirmed_high_risk. Lengths are decimal byte counts, so a value may hold any byte; times are
// milliseconds since the epoch as the wire carries them; unset limits are empty. The envelope's
// own signature is not part of it.
std::string signed_task_text(const tarnex_domain::job::TaskEnvelope& envelope, const TaskBodyLimits& limits);

}  // namespace tarnex_application
