#pragma once

#include <fstream>
#include <string>

namespace tarnex_cli::testing {

inline void append_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

}  // namespace tarnex_cli::testing
