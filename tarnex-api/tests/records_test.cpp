#include "tarnex/api/records.h"

#include <gtest/gtest.h>

namespace tarnex_api {
namespace {

template <class T>
std::string read_error(std::string_view body) {
  auto read = read_api_record<T>(body);
  return read ? std::string("<ok>") : read.error().display();
}

// Each side reads what the other writes: a member written under a name the reader does not
// expect would come back as a default or a refusal.
template <class T>
void expect_reads_back(const T& record) {
  const std::string written = write_api_record(record);
  SCOPED_TRACE(written);
  auto read = read_api_record<T>(written);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, record);
}

TEST(SharedRecords, WhatOneSideWritesTheOtherReadsBack) {
  expect_reads_back(EnrollAgentRequest{"t", "agent-1", "web-1", "pk", "fp", {{"role", "web"}, {"env", "demo"}}});
  expect_reads_back(EnrollAgentResponse{"agent-1", "ck", "cf"});
  expect_reads_back(ControllerIdentityResponse{"ck", "cf", "sk", "sf",
                                               ControllerTlsEndpointResponse{"https://c.example:7700", true}});
  expect_reads_back(ControllerIdentityResponse{"ck", "cf", std::nullopt, std::nullopt,
                                               ControllerTlsEndpointResponse{std::nullopt, false}});
}

TEST(RequestRecords, EnrollmentLabelReadingMessage) {
  EXPECT_EQ(read_error<EnrollAgentRequest>(R"({"token":"t","agent_id":"a","name":"n","public_key":"k",)"
                                           R"("fingerprint":"f","labels":[{"key":"k"}]})"),
            "missing field `value` at line 1 column 95");
}

TEST(ResponseRecords, IdentityDocumentReadsWithoutItsOptionalMembers) {
  const auto minimal =
      read_api_record<ControllerIdentityResponse>(R"({"controller_public_key":"k","controller_fingerprint":"f"})");
  EXPECT_EQ(minimal.value(), (ControllerIdentityResponse{"k", "f", std::nullopt, std::nullopt, std::nullopt}));
  const auto endpoint = read_api_record<ControllerIdentityResponse>(
      R"({"controller_public_key":"k","controller_fingerprint":"f","tls_endpoint":{"tls_enabled":true}})");
  EXPECT_EQ(endpoint.value().tls_endpoint, (ControllerTlsEndpointResponse{std::nullopt, true}));
  EXPECT_EQ(read_error<ControllerIdentityResponse>(R"({"controller_public_key":"k","controller_fingerprint":"f",)"
                                                   R"("tls_endpoint":{}})"),
            "missing field `tls_enabled` at line 1 column 75");
  EXPECT_EQ(read_error<EnrollAgentResponse>(R"(["a","k"])"),
            "invalid length 2, expected struct EnrollAgentResponse with 3 elements at line 1 column 9");
}

}  // namespace
}  // namespace tarnex_api
