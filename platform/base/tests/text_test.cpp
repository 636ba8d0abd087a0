#include "tarnex/base/text.h"

#include <gtest/gtest.h>

namespace tarnex_base::text {
namespace {

TEST(Text, WhitespaceSetIsTheUnicodeOne) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_unicode_whitespace(c));
  }
  // Not White_Space: zero-width space, BOM, mongolian vowel separator, NUL, 0x1C..0x1F.
  for (char32_t c : {0x200B, 0xFEFF, 0x180E, 0x00, 0x1C, 0x1F, 0x41}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_unicode_whitespace(c));
  }
}

TEST(Text, TrimAndBlank) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // NBSP ... U+3000
      {"\xE2\x80\xA8\tx\r\n", "x"},                // U+2028, tab, CRLF
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero-width space is kept
      {"x\xC2", "x\xC2"},                          // truncated sequence is not whitespace
      {"\xC2\x85", ""},                            // U+0085 alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(trim_unicode(c.input), c.trimmed);
    EXPECT_EQ(is_blank(c.input), c.trimmed.empty());
  }
}

TEST(Text, AsciiTrimAndCaseFold) {
  struct Case {
    std::string_view input;
    std::string_view blanks_trimmed;
    std::string_view spaces_and_tabs_trimmed;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", "\r\n\v\f"},
      {"\t a b \r\n", "a b", "a b \r\n"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // NBSP is not an ASCII blank
      {"\vx\f", "x", "\vx\f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(trim_ascii_blanks(c.input), c.blanks_trimmed);
    EXPECT_EQ(trim_ascii(c.input, " \t"), c.spaces_and_tabs_trimmed);
  }

  struct Fold {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Fold folds[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"UPGRADE", "upgrade", true},
      {"upgrade", "upgrades", false},
      {"@[`{", "`{@[", false},  // the bytes around the letters do not fold onto each other
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
  };
  for (const Fold& f : folds) {
    SCOPED_TRACE(std::string(f.a) + " / " + std::string(f.b));
    EXPECT_EQ(iequals_ascii(f.a, f.b), f.equal);
    EXPECT_EQ(iequals_ascii(f.b, f.a), f.equal);
  }
  EXPECT_EQ(lower_ascii("Mixed-CASE \xC3\x89@[Z"), "mixed-case \xC3\x89@[z");
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string_view input;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
  }
}

TEST(Text, RepairReplacesEachMaximalIllFormedSubsequenceOnce) {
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
      {"a\xFF" "b\xE2\x82", "a" + r + "b" + r},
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
    EXPECT_EQ(repair_utf8(c.input), c.expected);
  }
}

TEST(Text, IncompleteSuffixCountsOnlyAWellFormedStartOfACharacter) {
  struct Case {
    std::string input;
    std::size_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"ab\xE2\x82\xAC", 0},  // complete character at the end
      {"ab\xE2", 1},
      {"ab\xE2\x82", 2},
      {"ab\xF0\x9F\x98", 3},
      {"\xF0", 1},
      {"ab\x82", 0},      // a stray continuation byte is not held back
      {"ab\xFF", 0},      // neither is a byte that never starts a character
      {"ab\xE0\x80", 0},  // an overlong start is already ill formed
      {"\xF0\x9F\x98\x80\xC3", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(utf8_incomplete_suffix(c.input), c.expected);
  }
}

// A stream validated block by block, holding back the incomplete suffix of each block, must get
// the answer of validating it whole, wherever the block boundary falls. Texts longer than eight
// bytes also go through the ASCII fast path.
TEST(Text, Utf8ValidityAcrossABlockBoundary) {
  const std::string_view texts[] = {
      "plain ascii text that is long",
      "caf\xC3\xA9 \xE2\x82\xAC and \xF0\x9F\x98\x80 mixed in a longer line",
      "ends cut \xE2\x82",
      "ends cut short \xF0\x9F\x98",
      "bad \xC3 \xA9 split lead",
      "surrogate \xED\xA0\x80 inside",
      "stray \x80 continuation byte",
      "\xF8\x88\x80\x80\x80 five bytes",
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
  };
  for (const std::string_view text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(std::string(text) + " cut at " + std::to_string(cut));
      const std::string_view block = text.substr(0, cut);
      const std::size_t held = utf8_incomplete_suffix(block);
      ASSERT_LE(held, 3u);
      const bool blockwise = is_valid_utf8(block.substr(0, cut - held)) && is_valid_utf8(text.substr(cut - held));
      EXPECT_EQ(blockwise, is_valid_utf8(text));
    }
  }
}

TEST(Text, DecodeAndAppendRoundTrip) {
  for (char32_t c : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0x10FFFFu}) {
    std::string s;
    append_utf8(s, c);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(s, pos), c);
    EXPECT_EQ(pos, s.size());
  }
}

}  // namespace
}  // namespace tarnex_base::text

namespace tarnex_base::text {
namespace {

TEST(Text, SplitLines) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\r\n"), (Lines{"a\r"}));
  EXPECT_EQ(split_lines("a\r\nb\r"), (Lines{"a", "b\r"}));
  // Records drop the carriage return of an unterminated last line too, and only one per line.
  EXPECT_EQ(split_lines("a\r\nb\r", FinalCarriageReturn::Dropped), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\r\r\nb\r\r", FinalCarriageReturn::Dropped), (Lines{"a\r", "b\r"}));
}

}  // namespace
}  // namespace tarnex_base::text
