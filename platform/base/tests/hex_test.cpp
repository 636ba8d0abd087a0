#include "tarnex/base/hex.h"

#include <gtest/gtest.h>

namespace tarnex_base::hex {
namespace {

TEST(Hex, EncodesLowerCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0x7F, 0xFF};
  EXPECT_EQ(encode(bytes), "00ab7fff");
  EXPECT_EQ(encode(std::string_view("\x01Z", 2)), "015a");
}

TEST(Hex, DecodeRules) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  const Case cases[] = {
      {"", true}, {"00ab", true}, {"00AB", true}, {"aB", true},
      {"0", false}, {"0x00", false}, {" 00", false}, {"zz", false}, {"0g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(decode(c.input).has_value(), c.ok);
  }
  EXPECT_EQ(*decode("00AbfF"), (std::vector<std::uint8_t>{0x00, 0xAB, 0xFF}));
}

TEST(Hex, PercentDecodeRules) {
  struct Case {
    const char* name;
    std::string_view input;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"no escape", "a:b@c+d", "a:b@c+d"},
      {"empty", "", ""},
      {"either case", "%c3%BC", "\xC3\xBC"},
      {"an escape at each end", "%41b%43", "AbC"},
      {"an escaped percent sign stays one byte", "%2541", "%41"},
      {"a NUL byte and a byte that is not UTF-8", "%00%FF", std::string("\0\xFF", 2)},
      {"a percent sign at the end", "ab%", std::nullopt},
      {"one digit at the end", "ab%4", std::nullopt},
      {"a second character that is not a digit", "%4g", std::nullopt},
      {"a first character that is not a digit", "%g4", std::nullopt},
      {"a sign before the digits", "%+41", std::nullopt},
      {"white space inside", "% 41", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_decode(c.input), c.decoded);
  }
}

}  // namespace
}  // namespace tarnex_base::hex
