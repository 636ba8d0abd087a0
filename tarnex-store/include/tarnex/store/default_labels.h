#pragma once

#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/domain/agent.h"
#include "tarnex/store/store_error.h"

// What an enrollment token's default labels, stored as text, read as: shared by the controller's
// enrollment and the command line's token creation, so both refuse the same labels in the same
// words.
namespace tarnex_store {

// An enrollment token's default labels: "key=value" pieces separated by commas, blank pieces
// skipped, key and value untrimmed. A piece without "=" is Domain("invalid default label,
// expected key=value: {piece}"); a refused label is Domain with the agent error's message.
tarnex::Result<std::vector<tarnex_domain::agent::AgentLabel>, StoreError> parse_default_labels(
    std::string_view text);

}  // namespace tarnex_store
