#include "tarnex/controller/api_records.h"

#include <gtest/gtest.h>

namespace tarnex_controller {
namespace {

template <class T>
std::string read_error(std::string_view body) {
  auto read = read_api_record<T>(body);
  return read ? std::string("<ok>") : read.error().display();
}

TEST(RequestRecords, DefaultsAndTheArrayForm) {
  const auto command = read_api_record<CreateCommandJobRequest>(
                           R"({"job_id":"j","target_agent_ids":[],"program":"id","timeout_seconds":5,)"
                           R"("confirmed_high_risk":true,"nonce_prefix":null})")
                           .value();
  EXPECT_EQ(command, (CreateCommandJobRequest{"j", {}, std::nullopt, "id", {}, 5, true, "admin", 300, std::nullopt}));

  const auto runbook = read_api_record<CreateRunbookJobRequest>(R"(["j",["a"],null,"doc",7,true])").value();
  EXPECT_EQ(runbook, (CreateRunbookJobRequest{"j", {"a"}, std::nullopt, "doc", 7, true, "admin", 300, std::nullopt}));
  const auto drift = read_api_record<CreateDriftCheckJobRequest>(R"({"job_id":"j","target_agent_ids":[],)"
                                                                 R"("selector":"role=web","policy_document":"p"})")
                         .value();
  EXPECT_EQ(drift, (CreateDriftCheckJobRequest{"j", {}, "role=web", "p", 30, "admin", 300, std::nullopt}));

  for (const char* body : {"{}", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(read_api_record<CreateEnrollmentTokenRequest>(body).value(), (CreateEnrollmentTokenRequest{"", 1, 3600}));
  }
  EXPECT_EQ(read_api_record<CreateEnrollmentTokenRequest>(R"({"labels":"role=web","max_uses":2})").value(),
            (CreateEnrollmentTokenRequest{"role=web", 2, 3600}));

  const auto labels = read_api_record<UpdateAgentLabelsRequest>(R"([[["role","web"],{"key":"k","value":"v"}]])");
  EXPECT_EQ(labels.value(), (UpdateAgentLabelsRequest{{{"role", "web"}, {"k", "v"}}}));
  // Unknown keys are skipped whatever they hold.
  EXPECT_EQ(read_error<UpdateAgentLabelsRequest>(R"({"x":{"y":[1,{"z":null}]},"labels":[]})"), "<ok>");
}

TEST(RequestRecords, ReadingMessages) {
  struct Case {
    const char* body;
    std::string message;
  } command_cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"null", "invalid type: null, expected struct CreateCommandJobRequest at line 1 column 4"},
      {R"({"program":"id"})", "missing field `job_id` at line 1 column 16"},
      {R"({"job_id":"j","program":"id","timeout_seconds":1,"confirmed_high_risk":true})",
       "missing field `target_agent_ids` at line 1 column 76"},
      {R"({"job_id":"j","target_agent_ids":[],"program":"id","confirmed_high_risk":true,"selector":"x"})",
       "missing field `timeout_seconds` at line 1 column 93"},
      {R"({"args":[],"args":[]})", "duplicate field `args` at line 1 column 17"},
      {R"({"program":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"expires_in_seconds":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"expires_in_seconds":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"target_agent_ids":[1]})", "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"(["j",[],null,"id"])", "invalid length 4, expected struct CreateCommandJobRequest with 10 elements at line 1 column 18"},
      {R"({"job_id":"j","target_agent_ids":[],"program":"id","timeout_seconds":1,"confirmed_high_risk":true} {})",
       "trailing characters at line 1 column 100"},
  };
  for (const auto& c : command_cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_error<CreateCommandJobRequest>(c.body), c.message);
  }
  EXPECT_EQ(read_error<CreateEnrollmentTokenRequest>(R"({"labels":"a","default_labels":"b"})"),
            "duplicate field `default_labels` at line 1 column 30");
  EXPECT_EQ(read_error<CreateEnrollmentTokenRequest>(R"({"max_uses":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 22");
  EXPECT_EQ(read_error<UpdateAgentLabelsRequest>("[[[\"k\"]]]"),
            "invalid length 1, expected struct AgentLabelResponse with 2 elements at line 1 column 7");
}

TEST(ResponseRecords, CompactInDeclarationOrderWithNulls) {
  AgentResponse agent{"a1", "web-1", "offline", true, "fp", {{"role", "web"}}, std::nullopt, std::nullopt,
                      "h1", std::nullopt, std::nullopt};
  EXPECT_EQ(write_api_record(agent),
            R"({"id":"a1","name":"web-1","status":"offline","revoked":true,"fingerprint":"fp",)"
            R"("labels":[{"key":"role","value":"web"}],"last_seen_at_ms":null,"last_seen_age_seconds":null,)"
            R"("hostname":"h1","os":null,"arch":null})");
  EXPECT_EQ(write_api_record(JobSummaryResponse{"j", "queued", "low", std::nullopt, {}, 2, 3000}),
            R"({"id":"j","status":"queued","risk":"low","command_program":null,"command_args":[],)"
            R"("target_count":2,"created_at_ms":3000})");
  LatestFactsResponse facts{"a1", 5, tarnex_json::Value::object({{"os", "linux"}})};
  EXPECT_EQ(write_api_record(facts), R"({"agent_id":"a1","collected_at_ms":5,"body":{"os":"linux"}})");
}

}  // namespace
}  // namespace tarnex_controller
