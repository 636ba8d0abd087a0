#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tarnex/api/records.h"
#include "tarnex/json/record.h"
#include "tarnex/json/value.h"

// The bodies of the controller's HTTP API that only the controller reads and writes. Each record
// is described once for tarnex_json, which reads it (object or array form, defaults, exact
// messages with their position) and writes it (compact, members in declaration order). The
// enrollment records and the identity document, which the agent speaks too, are tarnex_api's.
namespace tarnex_controller {

// The handlers read and write every body, their own and the shared ones, under one set of names.
using tarnex_api::EnrollAgentLabel;
using tarnex_api::EnrollAgentRequest;
using tarnex_api::EnrollAgentResponse;
using tarnex_api::read_api_record;
using tarnex_api::write_api_record;

// ---- requests ----

// Same shape as EnrollAgentLabel, but a record of its own: reading messages name it.
struct AgentLabelResponse {
  std::string key;
  std::string value;
  bool operator==(const AgentLabelResponse&) const = default;
};

struct UpdateAgentLabelsRequest {
  std::vector<AgentLabelResponse> labels;
  bool operator==(const UpdateAgentLabelsRequest&) const = default;
};

struct CreateCommandJobRequest {
  std::string job_id;
  std::vector<std::string> target_agent_ids;
  std::optional<std::string> selector;
  std::string program;
  std::vector<std::string> args;
  std::uint64_t timeout_seconds = 0;
  bool confirmed_high_risk = false;
  std::string confirmed_by = "admin";
  std::uint64_t expires_in_seconds = 300;
  std::optional<std::string> nonce_prefix;
  bool operator==(const CreateCommandJobRequest&) const = default;
};

struct CreateRunbookJobRequest {
  std::string job_id;
  std::vector<std::string> target_agent_ids;
  std::optional<std::string> selector;
  std::string runbook_document;
  std::uint64_t timeout_seconds = 30;
  bool confirmed_high_risk = false;
  std::string confirmed_by = "admin";
  std::uint64_t expires_in_seconds = 300;
  std::optional<std::string> nonce_prefix;
  bool operator==(const CreateRunbookJobRequest&) const = default;
};

struct CreateDriftCheckJobRequest {
  std::string job_id;
  std::vector<std::string> target_agent_ids;
  std::optional<std::string> selector;
  std::string policy_document;
  std::uint64_t timeout_seconds = 30;
  std::string created_by = "admin";
  std::uint64_t expires_in_seconds = 300;
  std::optional<std::string> nonce_prefix;
  bool operator==(const CreateDriftCheckJobRequest&) const = default;
};

struct CreateEnrollmentTokenRequest {
  std::string default_labels;
  std::uint32_t max_uses = 1;
  std::uint64_t expires_in_seconds = 3600;
  bool operator==(const CreateEnrollmentTokenRequest&) const = default;
};

// ---- responses ----

struct AgentResponse {
  std::string id;
  std::string name;
  std::string status;
  bool revoked = false;
  std::string fingerprint;
  std::vector<AgentLabelResponse> labels;
  std::optional<std::uint64_t> last_seen_at_ms;
  std::optional<std::uint64_t> last_seen_age_seconds;
  std::optional<std::string> hostname;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  bool operator==(const AgentResponse&) const = default;
};

struct LatestFactsResponse {
  std::string agent_id;
  std::uint64_t collected_at_ms = 0;
  tarnex_json::Value body;
  bool operator==(const LatestFactsResponse&) const = default;
};

struct LatestDriftReportResponse {
  std::string agent_id;
  std::uint64_t checked_at_ms = 0;
  std::string policy_name;
  std::string status;
  std::string expected;
  std::string actual;
  bool operator==(const LatestDriftReportResponse&) const = default;
};

struct JobSummaryResponse {
  std::string id;
  std::string status;
  std::string risk;
  std::optional<std::string> command_program;
  std::vector<std::string> command_args;
  std::uint64_t target_count = 0;
  std::uint64_t created_at_ms = 0;
  bool operator==(const JobSummaryResponse&) const = default;
};

struct JobOutputChunkResponse {
  std::string job_id;
  std::string agent_id;
  std::string stream;
  std::uint64_t sequence = 0;
  std::string data;
  bool operator==(const JobOutputChunkResponse&) const = default;
};

struct JobCreatedResponse {
  std::string job_id;
  std::uint64_t target_count = 0;
  std::uint64_t assignment_count = 0;
  bool operator==(const JobCreatedResponse&) const = default;
};

struct EnrollmentTokenSummaryResponse {
  std::string id;
  std::string default_labels;
  std::uint32_t max_uses = 0;
  std::uint32_t used_count = 0;
  std::uint32_t remaining_uses = 0;
  bool revoked = false;
  std::uint64_t expires_at_epoch = 0;
  bool operator==(const EnrollmentTokenSummaryResponse&) const = default;
};

struct CreateEnrollmentTokenResponse {
  std::string id;
  std::string token;
  std::uint64_t expires_in_seconds = 0;
  bool operator==(const CreateEnrollmentTokenResponse&) const = default;
};

struct AuditEventResponse {
  std::string category;
  std::string action;
  std::string actor;
  std::string target;
  std::string value_kind;
  std::string value;
  std::uint64_t occurred_at_ms = 0;
  bool operator==(const AuditEventResponse&) const = default;
};

}  // namespace tarnex_controller

namespace tarnex_json {

template <>
struct RecordTraits<tarnex_controller::AgentLabelResponse> {
  using T = tarnex_controller::AgentLabelResponse;
  static constexpr std::string_view name = "AgentLabelResponse";
  static constexpr auto fields = std::make_tuple(field("key", &T::key), field("value", &T::value));
};

template <>
struct RecordTraits<tarnex_controller::UpdateAgentLabelsRequest> {
  using T = tarnex_controller::UpdateAgentLabelsRequest;
  static constexpr std::string_view name = "UpdateAgentLabelsRequest";
  static constexpr auto fields = std::make_tuple(field("labels", &T::labels));
};

// Optional texts are defaulted fields (none when absent), so that an array form that ends before
// them still reads.
template <>
struct RecordTraits<tarnex_controller::CreateCommandJobRequest> {
  using T = tarnex_controller::CreateCommandJobRequest;
  static constexpr std::string_view name = "CreateCommandJobRequest";
  static constexpr auto fields = std::make_tuple(
      field("job_id", &T::job_id), field("target_agent_ids", &T::target_agent_ids),
      default_field("selector", &T::selector), field("program", &T::program), default_field("args", &T::args),
      field("timeout_seconds", &T::timeout_seconds), field("confirmed_high_risk", &T::confirmed_high_risk),
      default_field("confirmed_by", &T::confirmed_by, "admin"),
      default_field("expires_in_seconds", &T::expires_in_seconds, std::uint64_t{300}),
      default_field("nonce_prefix", &T::nonce_prefix));
};

template <>
struct RecordTraits<tarnex_controller::CreateRunbookJobRequest> {
  using T = tarnex_controller::CreateRunbookJobRequest;
  static constexpr std::string_view name = "CreateRunbookJobRequest";
  static constexpr auto fields = std::make_tuple(
      field("job_id", &T::job_id), field("target_agent_ids", &T::target_agent_ids),
      default_field("selector", &T::selector), field("runbook_document", &T::runbook_document),
      default_field("timeout_seconds", &T::timeout_seconds, std::uint64_t{30}),
      field("confirmed_high_risk", &T::confirmed_high_risk),
      default_field("confirmed_by", &T::confirmed_by, "admin"),
      default_field("expires_in_seconds", &T::expires_in_seconds, std::uint64_t{300}),
      default_field("nonce_prefix", &T::nonce_prefix));
};

template <>
struct RecordTraits<tarnex_controller::CreateDriftCheckJobRequest> {
  using T = tarnex_controller::CreateDriftCheckJobRequest;
  static constexpr std::string_view name = "CreateDriftCheckJobRequest";
  static constexpr auto fields = std::make_tuple(
      field("job_id", &T::job_id), field("target_agent_ids", &T::target_agent_ids),
      default_field("selector", &T::selector), field("policy_document", &T::policy_document),
      default_field("timeout_seconds", &T::timeout_seconds, std::uint64_t{30}),
      default_field("created_by", &T::created_by, "admin"),
      default_field("expires_in_seconds", &T::expires_in_seconds, std::uint64_t{300}),
      default_field("nonce_prefix", &T::nonce_prefix));
};

template <>
struct RecordTraits<tarnex_controller::CreateEnrollmentTokenRequest> {
  using T = tarnex_controller::CreateEnrollmentTokenRequest;
  static constexpr std::string_view name = "CreateEnrollmentTokenRequest";
  static constexpr auto fields =
      std::make_tuple(default_field("default_labels", &T::default_labels, "").alias("labels"),
                      default_field("max_uses", &T::max_uses, std::uint32_t{1}),
                      default_field("expires_in_seconds", &T::expires_in_seconds, std::uint64_t{3600}));
};

template <>
struct RecordTraits<tarnex_controller::AgentResponse> {
  using T = tarnex_controller::AgentResponse;
  static constexpr std::string_view name = "AgentResponse";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("status", &T::status), field("revoked", &T::revoked),
      field("fingerprint", &T::fingerprint), field("labels", &T::labels),
      optional_field("last_seen_at_ms", &T::last_seen_at_ms),
      optional_field("last_seen_age_seconds", &T::last_seen_age_seconds), optional_field("hostname", &T::hostname),
      optional_field("os", &T::os), optional_field("arch", &T::arch));
};

template <>
struct RecordTraits<tarnex_controller::LatestFactsResponse> {
  using T = tarnex_controller::LatestFactsResponse;
  static constexpr std::string_view name = "LatestFactsResponse";
  static constexpr auto fields = std::make_tuple(field("agent_id", &T::agent_id),
                                                 field("collected_at_ms", &T::collected_at_ms), field("body", &T::body));
};

template <>
struct RecordTraits<tarnex_controller::LatestDriftReportResponse> {
  using T = tarnex_controller::LatestDriftReportResponse;
  static constexpr std::string_view name = "LatestDriftReportResponse";
  static constexpr auto fields =
      std::make_tuple(field("agent_id", &T::agent_id), field("checked_at_ms", &T::checked_at_ms),
                      field("policy_name", &T::policy_name), field("status", &T::status),
                      field("expected", &T::expected), field("actual", &T::actual));
};

template <>
struct RecordTraits<tarnex_controller::JobSummaryResponse> {
  using T = tarnex_controller::JobSummaryResponse;
  static constexpr std::string_view name = "JobSummaryResponse";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("status", &T::status), field("risk", &T::risk),
                      optional_field("command_program", &T::command_program), field("command_args", &T::command_args),
                      field("target_count", &T::target_count), field("created_at_ms", &T::created_at_ms));
};

template <>
struct RecordTraits<tarnex_controller::JobOutputChunkResponse> {
  using T = tarnex_controller::JobOutputChunkResponse;
  static constexpr std::string_view name = "JobOutputChunkResponse";
  static constexpr auto fields =
      std::make_tuple(field("job_id", &T::job_id), field("agent_id", &T::agent_id), field("stream", &T::stream),
                      field("sequence", &T::sequence), field("data", &T::data));
};

template <>
struct RecordTraits<tarnex_controller::JobCreatedResponse> {
  using T = tarnex_controller::JobCreatedResponse;
  static constexpr std::string_view name = "JobCreatedResponse";
  static constexpr auto fields = std::make_tuple(field("job_id", &T::job_id), field("target_count", &T::target_count),
                                                 field("assignment_count", &T::assignment_count));
};

template <>
struct RecordTraits<tarnex_controller::EnrollmentTokenSummaryResponse> {
  using T = tarnex_controller::EnrollmentTokenSummaryResponse;
  static constexpr std::string_view name = "EnrollmentTokenSummaryResponse";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("default_labels", &T::default_labels),
                      field("max_uses", &T::max_uses), field("used_count", &T::used_count),
                      field("remaining_uses", &T::remaining_uses), field("revoked", &T::revoked),
                      field("expires_at_epoch", &T::expires_at_epoch));
};

template <>
struct RecordTraits<tarnex_controller::CreateEnrollmentTokenResponse> {
  using T = tarnex_controller::CreateEnrollmentTokenResponse;
  static constexpr std::string_view name = "CreateEnrollmentTokenResponse";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("token", &T::token),
                                                 field("expires_in_seconds", &T::expires_in_seconds));
};

template <>
struct RecordTraits<tarnex_controller::AuditEventResponse> {
  using T = tarnex_controller::AuditEventResponse;
  static constexpr std::string_view name = "AuditEventResponse";
  static constexpr auto fields =
      std::make_tuple(field("category", &T::category), field("action", &T::action), field("actor", &T::actor),
                      field("target", &T::target), field("value_kind", &T::value_kind), field("value", &T::value),
                      field("occurred_at_ms", &T::occurred_at_ms));
};

}  // namespace tarnex_json
