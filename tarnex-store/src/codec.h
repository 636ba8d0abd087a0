#pragma once

// The encodings that several store tables share, and the rules by which stored numbers become
// times and counts. Private to the store; its tests reach it through the src/ include path.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/domain/agent.h"
#include "tarnex/domain/audit.h"
#include "tarnex/domain/job.h"
#include "tarnex/store/store_error.h"

namespace tarnex_store {

// Each label as key=value, joined by one line feed, none after the last; "" for no labels.
std::string encode_labels(const std::vector<tarnex_domain::agent::AgentLabel>& labels);

// Lines split at line feeds, one trailing carriage return removed, blank lines skipped; each
// other line splits at its first '=' into an untrimmed key and value for AgentLabel::new_.
tarnex::Result<std::vector<tarnex_domain::agent::AgentLabel>, StoreError> decode_labels(
    std::string_view text);

// "plain" and "secret_ref" keep the text; any other kind (compared exactly) is redacted.
tarnex_domain::audit::AuditValue decode_audit_value(std::string_view kind, std::string text);

// The whole text must be one JSON array of strings, white space around it allowed.
tarnex::Result<std::vector<std::string>, StoreError> parse_command_args(std::string_view text);
// The compact JSON array text of the arguments.
std::string write_command_args(const std::vector<std::string>& args);

// Whole seconds since the epoch, rounded toward negative infinity; 0 before the epoch.
std::int64_t to_db_seconds(std::chrono::system_clock::time_point tp);
// The epoch plus max(v, 0) seconds, saturating at the last time the clock can hold.
std::chrono::system_clock::time_point from_db_seconds(std::int64_t v);
// A stored count of an unsigned field: negative reads as 0, too large as the maximum.
std::uint32_t clamp_u32(std::int64_t v);
std::uint64_t clamp_u64(std::int64_t v);

}  // namespace tarnex_store
