#pragma once

#include <string_view>

namespace tarnex_cli {

// Whether the text holds a C0 or C1 control character or DEL: such a value would start a new
// line or column in the files and lines this command line writes.
bool contains_control_character(std::string_view text);

}  // namespace tarnex_cli
