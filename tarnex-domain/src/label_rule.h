#pragma once

// The character rule of label keys and values. Private to the domain; its tests reach it
// through the src/ include path.

#include <string_view>

namespace tarnex_domain::agent {

// True when every byte is an ASCII letter, digit, '-', '.', '/' or '_' (true for "").
bool is_label_part(std::string_view text);

}  // namespace tarnex_domain::agent
