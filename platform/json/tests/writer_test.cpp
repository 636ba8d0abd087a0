#include "tarnex/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tarnex/json/reader.h"

namespace tarnex_json {
namespace {

TEST(WriterTest, EscapesExactlyTheControlCharactersQuoteAndBackslash) {
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out;
    append_string(out, c.input);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(string_size(c.input), out.size());
    auto back = parse(out);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back->as_string(), c.input);
  }
}

TEST(WriterTest, ReplacesMalformedUtf8SoTheOutputStaysValid) {
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                      // truncated sequence
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},      // overlong form
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.input);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(string_size(c.input), out.size());
    EXPECT_TRUE(parse(out).has_value());
  }
}

// The writer and the reader look at eight bytes at a time where they can; every byte that
// needs care must be found wherever it stands in such a word.
TEST(WriterTest, SpecialBytesAreFoundAtEveryOffset) {
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\xc3\xa9", "\xff", "\x7f"};
  for (const auto& special : specials) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      std::string input(20, 'a');
      input.replace(offset, 1, special);
      SCOPED_TRACE(testing::Message() << "offset " << offset << " byte " << int(static_cast<unsigned char>(special[0])));
      std::string out;
      append_string(out, input);
      EXPECT_EQ(string_size(input), out.size());
      std::string expected = "\"" + input.substr(0, offset);
      if (special == "\"") expected += "\\\"";
      else if (special == "\\") expected += "\\\\";
      else if (special[0] == '\0') expected += "\\u0000";
      else if (special == "\x1f") expected += "\\u001f";
      else if (special == "\n") expected += "\\n";
      else if (special == "\xff") expected += "\xef\xbf\xbd";
      else expected += special;
      expected += input.substr(offset + special.size()) + "\"";
      EXPECT_EQ(out, expected);
      auto back = parse(out);
      ASSERT_TRUE(back.has_value()) << back.error().display();
      if (special != "\xff") {
        EXPECT_EQ(*back->as_string(), input);
      }
      // Raw, the control characters and the malformed byte are refused where they stand.
      if (special[0] == '\0' || special == "\x1f" || special == "\n" || special == "\xff") {
        auto raw = parse("\"" + input + "\"");
        ASSERT_FALSE(raw.has_value());
        EXPECT_EQ(raw.error().column(), special == "\n" ? 0 : offset + 2);
      }
    }
  }
}

TEST(WriterTest, PrettySortsKeysByBytesAtEveryLevel) {
  Value doc = Value::object();
  doc.insert("b", Value::array({1, -2, 1.5, true, nullptr}));
  doc.insert("a", Value::object({{"\xc3\xa9", "x"}, {"Z", Value::object()}, {"_", Value::array()}}));
  EXPECT_EQ(write_pretty(doc),
            "{\n"
            "  \"a\": {\n"
            "    \"Z\": {},\n"
            "    \"_\": [],\n"
            "    \"\xc3\xa9\": \"x\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5,\n"
            "    true,\n"
            "    null\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_compact(doc), R"({"b":[1,-2,1.5,true,null],"a":{"é":"x","Z":{},"_":[]}})");
  EXPECT_EQ(write_compact(doc, KeyOrder::SortedByBytes),
            R"({"a":{"Z":{},"_":[],"é":"x"},"b":[1,-2,1.5,true,null]})");
}

TEST(WriterTest, FloatsStayFloatsAndNonFiniteBecomesNull) {
  struct Case {
    double value;
    std::string written;
  };
  const Case cases[] = {
      {1.0, "1.0"},           {-0.0, "-0.0"},          {0.1, "0.1"},
      {12.34, "12.34"},       {0.001234, "0.001234"},  {0.00001, "0.00001"},  {0.000001, "1e-6"},
      {1e16, "1e16"},         {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e300"},   {-2.5e-7, "-2.5e-7"},    {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string text = write_compact(Value(c.value));
    EXPECT_EQ(text, c.written);
    if (c.written == "null") continue;
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->kind(), Value::Kind::Float);
    EXPECT_EQ(*back->as_double(), c.value);
    EXPECT_EQ(std::signbit(*back->as_double()), std::signbit(c.value));
  }
}

TEST(ValueTest, BuildersKeepOrderAndDuplicates) {
  Value v;
  v.insert("k", 1).insert("k", 2).set("j", "x");
  v.set("k", 3);
  EXPECT_EQ(write_compact(v), R"({"k":3,"k":2,"j":"x"})");
  EXPECT_EQ(*v.find("j")->as_string(), "x");
  EXPECT_EQ(v.find("missing"), nullptr);
  Value list;
  list.push_back(std::uint64_t{18446744073709551615u}).push_back(std::int64_t{-5});
  EXPECT_EQ(write_compact(list), "[18446744073709551615,-5]");
  EXPECT_EQ(*list.as_array()->at(1).as_i64(), -5);
  EXPECT_FALSE(list.as_array()->at(0).as_i64().has_value());
}

}  // namespace
}  // namespace tarnex_json
