#include "tarnex/runner/utf8_lossy.h"

#include <gtest/gtest.h>

namespace tarnex_runner {
namespace {

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // A truncated character is one replacement, whatever its length so far.
      {"a\xF0\x9F\x98", "a" + r},
      {"a\xE2\x82z", "a" + r + "z"},
      // Stray continuation bytes and bytes that never appear in UTF-8: one each.
      {"\x80\x80", r + r},
      {"\xFF\xFEx", r + r + "x"},
      // Overlong forms and surrogates break at the first byte outside the allowed range.
      {"\xC0\xAF", r + r},
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
  }
}

TEST(IncompleteUtf8Suffix, CountsOnlyAWellFormedStartOfACharacter) {
  struct Case {
    std::string input;
    std::size_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"ab\xE2\x82\xAC", 0},        // complete character at the end
      {"ab\xE2", 1},
      {"ab\xE2\x82", 2},
      {"ab\xF0\x9F\x98", 3},
      {"\xF0", 1},
      {"ab\x82", 0},                // a stray continuation byte is not held back
      {"ab\xFF", 0},                // neither is a byte that never starts a character
      {"ab\xE0\x80", 0},            // an overlong start is already ill formed
      {"\xF0\x9F\x98\x80\xC3", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(incomplete_utf8_suffix_length(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tarnex_runner
