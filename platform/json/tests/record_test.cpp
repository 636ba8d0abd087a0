#include "tarnex/json/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace test_records {

struct Label {
  std::string key;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};

// A request with every kind of field: required, optional, defaulted, aliased.
struct JobRequest {
  std::string job_id;
  std::vector<std::string> targets;
  std::optional<std::string> selector;
  std::vector<std::string> args;
  std::uint64_t timeout_seconds = 0;
  bool confirmed = false;
  std::string confirmed_by;
  std::optional<std::string> nonce_prefix;
  friend bool operator==(const JobRequest&, const JobRequest&) = default;
};

struct TokenRequest {
  std::string default_labels;
  std::uint32_t max_uses = 0;
  std::uint64_t expires_in_seconds = 0;
  friend bool operator==(const TokenRequest&, const TokenRequest&) = default;
};

struct LabelsRequest {
  std::vector<Label> labels;
  friend bool operator==(const LabelsRequest&, const LabelsRequest&) = default;
};

}  // namespace test_records

using namespace test_records;
using tarnex_json::default_field;
using tarnex_json::field;

template <>
struct tarnex_json::RecordTraits<Label> {
  static constexpr std::string_view name = "Label";
  static constexpr auto fields = std::make_tuple(field("key", &Label::key), field("value", &Label::value));
};

template <>
struct tarnex_json::RecordTraits<JobRequest> {
  using T = JobRequest;
  static constexpr std::string_view name = "JobRequest";
  static constexpr auto fields = std::make_tuple(
      field("job_id", &T::job_id), field("targets", &T::targets),
      default_field("selector", &T::selector), default_field("args", &T::args),
      field("timeout_seconds", &T::timeout_seconds), field("confirmed", &T::confirmed),
      default_field("confirmed_by", &T::confirmed_by, std::string_view("admin")),
      default_field("nonce_prefix", &T::nonce_prefix));
};

template <>
struct tarnex_json::RecordTraits<TokenRequest> {
  using T = TokenRequest;
  static constexpr std::string_view name = "TokenRequest";
  static constexpr auto fields = std::make_tuple(
      default_field("default_labels", &T::default_labels, std::string_view("")).alias("labels"),
      default_field("max_uses", &T::max_uses, 1u),
      default_field("expires_in_seconds", &T::expires_in_seconds, std::uint64_t{3600}));
};

template <>
struct tarnex_json::RecordTraits<LabelsRequest> {
  static constexpr std::string_view name = "LabelsRequest";
  static constexpr auto fields = std::make_tuple(field("labels", &LabelsRequest::labels));
};

namespace tarnex_json {
namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto r = from_text<T>(text);
  if (r) return "<read>";
  return r.error().display();
}

TEST(RecordTest, DefaultsFillAbsentFieldsInBothForms) {
  const JobRequest expected{"j1", {}, std::nullopt, {}, 10, true, "admin", std::nullopt};
  for (const std::string text : {
           R"({"job_id":"j1","targets":[],"timeout_seconds":10,"confirmed":true})",
           R"({"confirmed":true,"nonce_prefix":null,"selector":null,"unknown":{"a":[1]},"timeout_seconds":10,"targets":[],"job_id":"j1"})",
           R"(["j1",[],null,[],10,true])",
           R"(["j1",[],null,[],10,true,"admin",null])",
       }) {
    SCOPED_TRACE(text);
    auto r = from_text<JobRequest>(text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, expected);
  }
  auto given = from_text<JobRequest>(
      R"({"job_id":"j","targets":["a"],"selector":"env=prod","args":["-x"],"timeout_seconds":1,"confirmed":false,"confirmed_by":"bob","nonce_prefix":"n"})");
  ASSERT_TRUE(given) << given.error().display();
  EXPECT_EQ(*given, (JobRequest{"j", {"a"}, "env=prod", {"-x"}, 1, false, "bob", "n"}));
  EXPECT_EQ(to_text(*given),
            R"({"job_id":"j","targets":["a"],"selector":"env=prod","args":["-x"],"timeout_seconds":1,"confirmed":false,"confirmed_by":"bob","nonce_prefix":"n"})");
}

TEST(RecordTest, ReadingFaults) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"targets":[],"selector":"x","confirmed":true})", "missing field `job_id` at line 1 column 46"},
      {R"({"job_id":"j","selector":"x","timeout_seconds":1,"confirmed":true})", "missing field `targets` at line 1 column 66"},
      {R"({"job_id":"j","targets":[],"confirmed":true})", "missing field `timeout_seconds` at line 1 column 44"},
      {R"({"job_id":"j","args":[],"args":[]})", "duplicate field `args` at line 1 column 30"},
      {R"({"job_id":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"job_id":"j","timeout_seconds":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"job_id":"j","timeout_seconds":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {R"({"job_id":"j","confirmed":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 32"},
      {R"({"job_id":"j","targets":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 27"},
      {R"(["j",[],null,[],10])", "invalid length 5, expected struct JobRequest with 8 elements at line 1 column 19"},
      {R"(["j"])", "invalid length 1, expected struct JobRequest with 8 elements at line 1 column 5"},
      {R"(["j",[],null,[],10,true,"admin",null,1])", "trailing characters at line 1 column 38"},
      {"null", "invalid type: null, expected struct JobRequest at line 1 column 4"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"job_id":"j","targets":[],"timeout_seconds":1,"confirmed":true}{})", "trailing characters at line 1 column 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error<JobRequest>(c.text), c.error);
  }
}

TEST(RecordTest, AliasFillsTheSameFieldAndCountsAsItForDuplicates) {
  for (const std::string text : {"{}", "[]"}) {
    auto r = from_text<TokenRequest>(text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (TokenRequest{"", 1, 3600}));
  }
  auto aliased = from_text<TokenRequest>(R"({"labels":"env=prod","max_uses":4294967295})");
  ASSERT_TRUE(aliased) << aliased.error().display();
  EXPECT_EQ(*aliased, (TokenRequest{"env=prod", 4294967295u, 3600}));
  EXPECT_EQ(read_error<TokenRequest>(R"({"labels":"a","default_labels":"b"})"),
            "duplicate field `default_labels` at line 1 column 30");
  EXPECT_EQ(read_error<TokenRequest>(R"({"max_uses":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 22");
}

TEST(RecordTest, ArrayFormsNest) {
  auto r = from_text<LabelsRequest>(R"([[["k","v"],{"key":"a","value":"b"}]])");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->labels, (std::vector<Label>{{"k", "v"}, {"a", "b"}}));
  EXPECT_EQ(read_error<LabelsRequest>(R"({"labels":[["k"]]})"),
            "invalid length 1, expected struct Label with 2 elements at line 1 column 16");
  EXPECT_EQ(read_error<LabelsRequest>("[]"),
            "invalid length 0, expected struct LabelsRequest with 1 element at line 1 column 2");
}

TEST(RecordTest, ReadingFromAValueHasNoPositionAndCountsExtraElements) {
  auto value = parse(R"({"labels":[["k","v","extra"]]})");
  ASSERT_TRUE(value);
  auto r = from_value<LabelsRequest>(*value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid length 3, expected 2 elements in sequence");
  auto ok = from_value<Label>(Value::object({{"value", "v"}, {"key", "k"}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Label{"k", "v"}));
}

// A payload that came before its tag is held as its text and read later. Reading that text must
// give exactly what reading the tree of the same value gives, faults and their texts included,
// while never building the tree.
template <class T>
std::string read_both_ways(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return "not JSON: " + tree.error().display();
  T from_text{};
  T from_tree{};
  SpanSource span(text);
  ValueSource value(*tree);
  const auto by_text = read_into(span, from_text);
  const auto by_tree = read_into(value, from_tree);
  const std::string text_result = by_text ? "<read>" : by_text.error().display();
  const std::string tree_result = by_tree ? "<read>" : by_tree.error().display();
  if (text_result != tree_result) return "text: " + text_result + " / tree: " + tree_result;
  if (by_text && !(from_text == from_tree)) return "different records";
  return text_result;
}

TEST(RecordTest, BufferedTextReadsAsItsTree) {
  std::string wide = "[";
  for (int i = 0; i < 10000; ++i) wide += i == 0 ? "[0,0]" : ",[0,0]";
  wide += "]";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case jobs[] = {
      {R"({"job_id":"j","targets":["a","b"],"timeout_seconds":5,"confirmed":true})", "<read>"},
      {R"({"skip":)" + wide + R"(,"job_id":"j","targets":[],"timeout_seconds":5,"confirmed":false})", "<read>"},
      {R"(["j",["a"],null,["x","y"],7,true,"op","n"])", "<read>"},
      {R"(["j",["a"],null,["x","y"],7,true,"op","n",1,2])", "invalid length 10, expected 8 elements in sequence"},
      {R"(["j"])", "invalid length 1, expected struct JobRequest with 8 elements"},
      {R"({"job_id":"j","targets":)" + wide + "}", "invalid type: sequence, expected a string"},
      {R"({"job_id":"j","job_id":"k"})", "duplicate field `job_id`"},
      {R"({"job_id":"j","targets":{}})", "invalid type: map, expected a sequence"},
      {R"({"job_id":"j","targets":[],"timeout_seconds":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"job_id":"j","targets":[],"timeout_seconds":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"job_id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"job_id":"j"})", "missing field `targets`"},
      {wide, "invalid type: sequence, expected a string"},
      {R"("job")", "invalid type: string \"job\", expected struct JobRequest"},
      {"null", "invalid type: null, expected struct JobRequest"},
  };
  for (const Case& c : jobs) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(read_both_ways<JobRequest>(c.text), c.expected);
  }
  const Case labels[] = {
      {R"({"labels":[{"key":"k","value":"v"},["a","b"]]})", "<read>"},
      {R"({"labels":[["k","v","extra"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"labels":[{"key":"k"}]})", "missing field `value`"},
      {R"({"labels":[[]]})", "invalid length 0, expected struct Label with 2 elements"},
  };
  for (const Case& c : labels) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_both_ways<LabelsRequest>(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tarnex_json
