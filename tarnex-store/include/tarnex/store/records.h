#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/domain/agent.h"
#include "tarnex/domain/job.h"
#include "tarnex/domain/policy.h"

namespace tarnex_store {

using TimePoint = std::chrono::system_clock::time_point;

// One enrollment token row without its hash.
struct EnrollmentTokenRecord {
  std::string id;
  std::string default_labels;  // as stored, not decoded
  TimePoint expires_at;
  std::uint32_t max_uses = 0;
  std::uint32_t used_count = 0;
  bool revoked = false;

  bool operator==(const EnrollmentTokenRecord&) const = default;
};

// The name and public key an enrollment asks to store, as the request gives them.
struct EnrollingAgent {
  std::string_view name;
  std::string_view public_key;
};

// What an enrollment made of its token: the record as it was before the request, and, when the
// agent was enrolled already, that agent's id (no use was counted then).
struct EnrollmentTokenUse {
  EnrollmentTokenRecord token;
  std::optional<std::string> enrolled_agent_id;

  bool operator==(const EnrollmentTokenUse&) const = default;
};

// One line of the job list. Status and risk are the stored words, not parsed.
struct JobSummaryRecord {
  std::string id;
  std::string status;
  std::string risk;
  std::vector<std::string> args;
  std::optional<std::string> program;
  TimePoint created_at;
  std::uint64_t target_count = 0;

  bool operator==(const JobSummaryRecord&) const = default;
};

struct PendingCommandAssignment {
  tarnex_domain::job::TaskEnvelope envelope;
  tarnex_domain::job::CommandTask task;

  bool operator==(const PendingCommandAssignment&) const = default;
};

struct PendingRunbookAssignment {
  tarnex_domain::job::TaskEnvelope envelope;
  std::string document;
  std::chrono::milliseconds timeout{0};

  bool operator==(const PendingRunbookAssignment&) const = default;
};

struct PendingDriftCheckAssignment {
  tarnex_domain::job::TaskEnvelope envelope;
  std::string document;
  std::chrono::milliseconds timeout{0};

  bool operator==(const PendingDriftCheckAssignment&) const = default;
};

// One target of a job: the agent that holds one of its assignments.
struct TargetKey {
  std::string job_id;
  std::string agent_id;

  auto operator<=>(const TargetKey&) const = default;
};

// A facts or a metrics snapshot as stored: the body is the agent's text, never parsed here.
struct FactsSnapshotRecord {
  std::string agent_id;
  std::string body;
  TimePoint collected_at;

  bool operator==(const FactsSnapshotRecord&) const = default;
};

// An agent with the body of its newest facts snapshot (none when it has sent no facts).
struct AgentWithLatestFacts {
  tarnex_domain::agent::Agent agent;
  std::optional<std::string> latest_facts_body;

  bool operator==(const AgentWithLatestFacts&) const = default;
};

struct DriftReportRecord {
  std::string agent_id;
  tarnex_domain::policy::DriftReport report;
  TimePoint checked_at;

  bool operator==(const DriftReportRecord&) const = default;
};

// Rows older than the cut-off per table, counted before anything was deleted.
struct RetentionCounts {
  std::uint64_t job_output_chunks = 0;
  std::uint64_t facts_snapshots = 0;
  std::uint64_t metrics_snapshots = 0;

  bool operator==(const RetentionCounts&) const = default;
};

}  // namespace tarnex_store
