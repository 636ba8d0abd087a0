#pragma once

#include <tarnex/base/result.h>
#include <tarnex/domain/agent.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnex_domain::job {

// Enumerations below are usable as JobStatus::Queued, in a switch and with ==. Each has
// one table of words used both by as_str and by parse (exact, case-sensitive).
class JobStatus {
 public:
  enum Value : std::uint8_t { Queued, Running, Success, Failed };

  constexpr JobStatus(Value value) : value_(value) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }  // NOLINT

  std::string_view as_str() const;
  static std::optional<JobStatus> parse(std::string_view word);

 private:
  Value value_;
};

class RiskLevel {
 public:
  enum Value : std::uint8_t { Low, High };

  constexpr RiskLevel(Value value) : value_(value) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }  // NOLINT

  std::string_view as_str() const;
  static std::optional<RiskLevel> parse(std::string_view word);

 private:
  Value value_;
};

class ApprovalRequirement {
 public:
  enum Value : std::uint8_t { NotRequired, AdminConfirmation };

  constexpr ApprovalRequirement(Value value) : value_(value) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }            // NOLINT

  std::string_view as_str() const;
  static std::optional<ApprovalRequirement> parse(std::string_view word);

 private:
  Value value_;
};

class JobError {
 public:
  enum class Kind : std::uint8_t {
    Empty,
    HighRiskRequiresApproval,
    ExpiredTask,
    UnsignedTask,
    TargetAgentMismatch,
    InvalidTimeout,
  };

  static JobError empty(std::string label);
  static JobError high_risk_requires_approval();
  static JobError expired_task();
  static JobError unsigned_task();
  static JobError target_agent_mismatch();
  static JobError invalid_timeout();

  Kind kind() const { return kind_; }
  // The field label of Empty; empty for the other variants.
  const std::string& label() const { return label_; }
  std::string message() const;
  // The variant name, e.g. "ExpiredTask".
  std::string_view debug_name() const;
  std::string debug() const { return std::string(debug_name()); }

  bool operator==(const JobError&) const = default;

 private:
  JobError(Kind kind, std::string label) : kind_(kind), label_(std::move(label)) {}

  Kind kind_;
  std::string label_;
};

// Returns the text untouched when it is not blank (Unicode White_Space), else Empty(label).
// Labels in use: "command program", "job id", "task id", "task nonce", "task signature",
// "runbook document", "drift policy document".
tarnex::Result<std::string, JobError> non_empty(std::string value, std::string_view label);

// The longest job id, in bytes, that the request reading the job back can carry. That request,
// "GET /api/jobs/{id}/output HTTP/1.1", must fit with its headers in the controller's 16 KiB
// request head (ServerLimits::header_limit). The admin app sends the id percent-encoded, at
// worst three bytes for each of its bytes (every byte of a non-ASCII letter is escaped): 4096
// bytes become at most 12288, which with the line's 32 bytes of fixed text leaves 4 KiB for the
// headers. A browser's own headers and the admin token's take well under 2 KiB.
inline constexpr std::size_t kMaxJobIdBytes = 4096;

// The refusal of a job id that the path of the request reading the job back
// ("/api/jobs/{id}/output") cannot carry: an id holding white space (which ends the request
// target), a control character, or '/', '?', '#' or '%' (which a path reads as its own syntax),
// an id that is "." or ".." (which a browser resolves away before it sends the path), and an id
// longer than kMaxJobIdBytes could be stored but never read. None for every other id; a blank
// one is left to non_empty.
std::optional<std::string> job_id_path_refusal(std::string_view id);

// The job id that the job-id segment of a request path names. A segment without '%' names the
// id that it is, byte for byte, as it always has. A segment with '%' is what a browser sends for
// an id holding characters that a path cannot carry as they are (non-ASCII letters among them):
// its escapes are decoded, which is unambiguous because no id that holds '%' is accepted. None,
// so that the segment names no job, when an escape is malformed or the decoded bytes are not
// UTF-8 or hold a character that no accepted id holds.
std::optional<std::string> job_id_from_path_segment(std::string_view segment);

inline constexpr std::uint64_t kDefaultMaxOutputBytes = 1048576;

// The job header that a use case hands to the store.
struct JobRecord {
  std::string id;
  std::chrono::milliseconds timeout{0};
  RiskLevel risk = RiskLevel::High;
  ApprovalRequirement approval_requirement = ApprovalRequirement::AdminConfirmation;
  JobStatus status = JobStatus::Queued;

  bool operator==(const JobRecord&) const = default;
};

struct CommandTask {
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{0};
  std::uint64_t max_output_bytes = kDefaultMaxOutputBytes;
  RiskLevel risk = RiskLevel::High;

  // Program first ("command program"), then a zero time-out (InvalidTimeout). Sets
  // max_output_bytes to 1048576 and risk to High.
  static tarnex::Result<CommandTask, JobError> new_(std::string program,
                                                    std::vector<std::string> args,
                                                    std::chrono::milliseconds timeout);

  bool operator==(const CommandTask&) const = default;
};

// One target agent of a job.
struct JobTarget {
  std::string agent_id;

  bool operator==(const JobTarget&) const = default;
};

// The signed per-agent copy of a job's task. payload_hash holds the canonical payload text,
// not a digest of it; the signature covers that text, the other members and the task body's
// limits together.
struct TaskEnvelope {
  std::string job_id;
  std::string task_id;
  agent::AgentId agent_id;
  std::string nonce;
  std::string payload_hash;
  std::optional<std::string> signature;
  std::chrono::system_clock::time_point issued_at;
  std::chrono::system_clock::time_point expires_at;

  bool operator==(const TaskEnvelope&) const = default;
};

}  // namespace tarnex_domain::job
