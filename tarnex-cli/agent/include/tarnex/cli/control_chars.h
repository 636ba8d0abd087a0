#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnex_cli {

// Whether the text holds a C0 or C1 control character or DEL: such a value would start a new
// line or column in the files and lines this command line writes.
bool contains_control_character(std::string_view text);

// The text with every control character written visibly, so that an error about it stays on
// one line.
std::string escape_controls(std::string_view text);

// A value from outside as an error shows it: controls escaped, and no more than its first
// `max_bytes` bytes (whole characters), followed by "... ({n} bytes)" when it was cut, so that
// a huge value never floods a terminal or a log.
std::string shown_value(std::string_view text, std::size_t max_bytes);

}  // namespace tarnex_cli
