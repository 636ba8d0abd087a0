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

}  // namespace
}  // namespace tarnex_base::hex
