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

// The exact text each shared record writes, spelled out apart from its description: a member
// renamed or moved in the description changes what the other side of the wire reads, though both
// sides, sharing that description, would still read each other back. The golden text reads back
// into the same record, so a reader renamed alone is caught as well.
template <class T>
void expect_golden(const T& record, std::string_view golden) {
  EXPECT_EQ(write_api_record(record), golden);
  auto read = read_api_record<T>(golden);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, record);
}

TEST(SharedRecords, WriteTheWireNamesInTheirOrder) {
  {
    SCOPED_TRACE("enrollment request, labels as key and value objects");
    expect_golden(EnrollAgentRequest{"t", "agent-1", "web-1", "pk", "fp", {{"role", "web"}, {"env", "demo"}}},
                  R"({"token":"t","agent_id":"agent-1","name":"web-1","public_key":"pk","fingerprint":"fp",)"
                  R"("labels":[{"key":"role","value":"web"},{"key":"env","value":"demo"}]})");
  }
  {
    SCOPED_TRACE("enrollment request without labels");
    expect_golden(EnrollAgentRequest{"t", "a", "n", "k", "f", {}},
                  R"({"token":"t","agent_id":"a","name":"n","public_key":"k","fingerprint":"f","labels":[]})");
  }
  {
    SCOPED_TRACE("enrollment response");
    expect_golden(EnrollAgentResponse{"agent-1", "ck", "cf"},
                  R"({"agent_id":"agent-1","controller_public_key":"ck","controller_fingerprint":"cf"})");
  }
  {
    SCOPED_TRACE("identity document with an external URL and TLS");
    expect_golden(ControllerIdentityResponse{"ck", "cf", "sk", "sf",
                                             ControllerTlsEndpointResponse{"https://c.example:7700", true}},
                  R"({"controller_public_key":"ck","controller_fingerprint":"cf",)"
                  R"("controller_signing_public_key":"sk","controller_signing_fingerprint":"sf",)"
                  R"("tls_endpoint":{"external_url":"https://c.example:7700","tls_enabled":true}})");
  }
  {
    SCOPED_TRACE("identity document without an external URL: null, not left out");
    expect_golden(ControllerIdentityResponse{"ck", "cf", "ck", "cf", ControllerTlsEndpointResponse{std::nullopt, false}},
                  R"({"controller_public_key":"ck","controller_fingerprint":"cf",)"
                  R"("controller_signing_public_key":"ck","controller_signing_fingerprint":"cf",)"
                  R"("tls_endpoint":{"external_url":null,"tls_enabled":false}})");
  }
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
