#include "codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnex_store {
namespace {

namespace agent = tarnex_domain::agent;
using tarnex_domain::audit::AuditValue;

agent::AgentLabel label(const char* key, const char* value) {
  return agent::AgentLabel::new_(key, value).value();
}

TEST(LabelsTest, EncodeJoinsWithLineFeeds) {
  EXPECT_EQ(encode_labels({}), "");
  EXPECT_EQ(encode_labels({label("role", "web"), label("env", "prod")}), "role=web\nenv=prod");
}

TEST(LabelsTest, Decode) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> labels;  // when it decodes
    std::string error;                                         // debug form otherwise
  };
  const Case cases[] = {
      {"", {}, ""},
      {"role=web\nenv=prod", {{"role", "web"}, {"env", "prod"}}, ""},
      {"role=web\r\n\n  \t\n\xe3\x80\x80\nenv=prod\n", {{"role", "web"}, {"env", "prod"}}, ""},
      {"a=b=c", {}, "Domain(\"invalid agent label: a=b=c\")"},
      {"role=web\nrole", {}, "Domain(\"invalid label storage: role\")"},
      // The line is carried untouched (only one trailing carriage return goes).
      {"\trole\r\r\n", {}, "Domain(\"invalid label storage: \\trole\\r\")"},
      // Keys and values are not trimmed, so the label rule sees the blank.
      {" role=web", {}, "Domain(\"invalid agent label:  role=web\")"},
      {"=web", {}, "Domain(\"label key cannot be empty\")"},
      {"role=", {}, "Domain(\"label value cannot be empty\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decode_labels(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().debug(), c.error);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& l : *decoded) got.emplace_back(l.key, l.value);
    EXPECT_EQ(got, c.labels);
  }
}

TEST(AuditValueTest, KindsAreComparedExactly) {
  EXPECT_EQ(decode_audit_value("plain", "x"), AuditValue::plain("x"));
  EXPECT_EQ(decode_audit_value("secret_ref", "tok-1"), AuditValue::secret_ref("tok-1"));
  EXPECT_EQ(decode_audit_value("redacted", "dropped"), AuditValue::redacted());
  EXPECT_EQ(decode_audit_value("PLAIN", "x"), AuditValue::redacted());
}

TEST(CommandArgsTest, ParseAcceptsOnlyOneArrayOfStrings) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"[]", {}, ""},
      {" \n[ \"a\" , \"b c\"\t]\r\n", {"a", "b c"}, ""},
      {R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])",
       {"\"\\/\b\f\n\r\t", "\xc3\xa9\xf0\x9f\x98\x80", "é"}, ""},
      // Anything else is refused with the JSON reader's message and place.
      {"[1]", {}, "Domain(\"invalid type: integer `1`, expected a string at line 1 column 2\")"},
      {"{}", {}, "Domain(\"invalid type: map, expected a sequence at line 1 column 2\")"},
      {"not json", {}, "Domain(\"expected ident at line 1 column 2\")"},
      {"[\"a\"] x", {}, "Domain(\"trailing characters at line 1 column 7\")"},
      {"[\"a\",]", {}, "Domain(\"trailing comma at line 1 column 6\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_command_args(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().debug(), c.error);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
      EXPECT_EQ(*parsed, c.args);
    }
  }
}

TEST(CommandArgsTest, WrittenTextReadsBack) {
  const std::vector<std::string> args = {"", "a b", "q\"\\", "\x01\x1f\n", "é✓"};
  EXPECT_EQ(write_command_args(args), R"(["","a b","q\"\\","\u0001\u001f\n","é✓"])");
  EXPECT_EQ(parse_command_args(write_command_args(args)).value(), args);
  EXPECT_EQ(write_command_args({}), "[]");
}

TEST(TimeRulesTest, SecondsAreFlooredAndClampedAtTheEpoch) {
  using std::chrono::milliseconds;
  using TP = std::chrono::system_clock::time_point;
  EXPECT_EQ(to_db_seconds(TP(milliseconds(1500))), 1);
  EXPECT_EQ(to_db_seconds(TP(milliseconds(-500))), 0);
  EXPECT_EQ(to_db_seconds(TP(milliseconds(-5000))), 0);
  EXPECT_EQ(from_db_seconds(-5), TP());
  EXPECT_EQ(from_db_seconds(42), TP(std::chrono::seconds(42)));
  // A stored value beyond what the clock holds saturates instead of overflowing.
  EXPECT_EQ(from_db_seconds(std::numeric_limits<std::int64_t>::max()), TP::max());
  EXPECT_EQ(clamp_u32(-1), 0u);
  EXPECT_EQ(clamp_u32(std::int64_t{1} << 40), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(clamp_u64(-7), 0u);
}

}  // namespace
}  // namespace tarnex_store
