#pragma once

#include <string>
#include <string_view>

// Masks secret values in free text before it is shown to a person. Best effort and display
// only: it knows the markers "token=", "password=", "secret=" and "private_key=" (lower case,
// also at the end of a longer word) and nothing else, so for example an "Authorization:
// Bearer ..." header or a JSON member "token":"..." passes unchanged.
namespace tarnex_core::redaction {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Each marker's value (up to the first Unicode whitespace or "&") becomes "[REDACTED]".
std::string redact_secret(std::string_view text);

}  // namespace tarnex_core::redaction
