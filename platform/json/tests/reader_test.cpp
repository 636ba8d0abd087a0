#include "tarnex/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tarnex/json/writer.h"

namespace tarnex_json {
namespace {

std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "<parsed>";
  return r.error().display();
}

TEST(ParseTest, KeepsMemberOrderAndRepeatedKeys) {
  auto v = parse(R"( {"b":1,"a":[true,false,null],"b":"x","":{}} )");
  ASSERT_TRUE(v) << v.error().display();
  const auto& members = *v->as_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(*members[2].second.as_string(), "x");
  EXPECT_EQ(*v->find("b")->as_u64(), 1u);
  EXPECT_EQ(write_compact(*v), R"({"b":1,"a":[true,false,null],"b":"x","":{}})");
}

TEST(ParseTest, NumbersAreTypedAsRead) {
  struct Case {
    std::string text;
    Value::Kind kind;
    std::string written;
  };
  const Case cases[] = {
      {"0", Value::Kind::UInt, "0"},
      {"18446744073709551615", Value::Kind::UInt, "18446744073709551615"},
      {"-1", Value::Kind::Int, "-1"},
      {"-9223372036854775808", Value::Kind::Int, "-9223372036854775808"},
      {"-9223372036854775809", Value::Kind::Float, "-9.223372036854776e18"},
      {"18446744073709551616", Value::Kind::Float, "1.8446744073709552e19"},
      {"-0", Value::Kind::Float, "-0.0"},
      {"1.0", Value::Kind::Float, "1.0"},
      {"1E2", Value::Kind::Float, "100.0"},
      {"2.5e-3", Value::Kind::Float, "0.0025"},
      {"1e-400", Value::Kind::Float, "0.0"},
      {"-1e-400", Value::Kind::Float, "-0.0"},
      {"0.00000000000000000001e-300", Value::Kind::Float, "1e-320"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(write_compact(*v), c.written);
  }
  EXPECT_EQ(parse_error("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(parse_error("-1e309"), "number out of range at line 1 column 6");
  EXPECT_EQ(parse_error("1" + std::string(400, '0')), "number out of range at line 1 column 401");
  EXPECT_EQ(parse_error("1e99999999999999999999999"), "number out of range at line 1 column 25");
}

TEST(ParseTest, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(v) << v.error().display();
  const auto& items = *v->as_array();
  EXPECT_EQ(*items[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(*items[1].as_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(*items[2].as_string(), std::string(1, '\0'));
}

TEST(ParseTest, GenericReadingCountsEveryContainer) {
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nest(127)));
  EXPECT_EQ(parse_error(nest(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

// The check without a tree refuses exactly what parsing refuses, with the same text.
TEST(ParseTest, CheckingAgreesWithParsing) {
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  const std::string texts[] = {nest(127), nest(128), std::string(1'000'000, '['), objects, R"({"a":[1,"x",null]} )",
                               "{\"a\":1} x", "", "\"\\u12\""};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto parsed = parse(text);
    const auto checked = check(text);
    ASSERT_EQ(checked.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(checked.error().display(), parsed.error().display());
    }
  }
}

TEST(ParseTest, LinesAndColumnsCountBytes) {
  EXPECT_EQ(parse_error("{\n  \"a\": 1,\n  \"b\" 2\n}"), "expected `:` at line 3 column 7");
  EXPECT_EQ(parse_error("[\"\xc3\xa9\xc3\xa9\", x]"), "expected value at line 1 column 10");
  EXPECT_EQ(parse_error("[1,\r\n2,\n"), "EOF while parsing a value at line 3 column 0");
  EXPECT_EQ(parse_error("[1]\n\n x"), "trailing characters at line 3 column 2");
}

// Reading a record from the text skips unknown values without building them, while still
// requiring them to be well-formed; it must not recurse on them.
TEST(SkipTest, SkippedValuesMustBeWellFormedButNeedNoStack) {
  const std::string deep_text =
      R"({"x":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  TextSource deep(deep_text);
  std::string_view key;
  Status status = deep.read_container(
      "map",
      [&](TextSource::MapAccess& map) -> Status {
        while (TARNEX_TRY(map.next_key(key))) TARNEX_TRY(map.skip_value());
        return {};
      },
      [](TextSource::SeqAccess&) -> Status { return {}; });
  EXPECT_TRUE(status) << status.error().display();

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"x":[1,2}})", "expected `,` or `]` at line 1 column 10"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":[01]})", "invalid number at line 1 column 8"},
      {"{\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TextSource src(c.text);
    Status s = src.read_container(
        "map",
        [&](TextSource::MapAccess& map) -> Status {
          while (TARNEX_TRY(map.next_key(key))) TARNEX_TRY(map.skip_value());
          return {};
        },
        [](TextSource::SeqAccess&) -> Status { return {}; });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), c.error);
  }
  // Skipping checks the form of a number and the digits of an escape, no more: a skipped
  // value has no range to keep and a lone surrogate is never decoded.
  for (const std::string text : {R"({"x":1e400})", R"({"x":"\udc00"})"}) {
    TextSource src(text);
    Status s = src.read_container(
        "map",
        [&](TextSource::MapAccess& map) -> Status {
          while (TARNEX_TRY(map.next_key(key))) TARNEX_TRY(map.skip_value());
          return {};
        },
        [](TextSource::SeqAccess&) -> Status { return {}; });
    EXPECT_TRUE(s) << text;
  }
}

}  // namespace
}  // namespace tarnex_json
