#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnex/domain/job.h"

// The canonical texts that task signatures cover. Despite the names no digest is taken: the
// text itself is stored as the envelope's payload_hash, signed, and rebuilt by the agent
// before it runs a task. The parts are joined without escaping, in the form both peers and the
// stored assignments already use.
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

}  // namespace tarnex_application
