#pragma once

// Pulling values out of the binary's printed text in the end-to-end tests.

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace corvath_e2e {

// The shape of an identifier the system generates.
inline const std::string kUlid = "[0-9A-HJKMNP-TV-Z]{26}";

// The capture group of `pattern` in `text`, or "" (with a test failure) when it does not match.
inline std::string capture(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) {
    ADD_FAILURE() << "no match for " << pattern << " in:\n" << text;
    return "";
  }
  return match[1];
}

}  // namespace corvath_e2e
