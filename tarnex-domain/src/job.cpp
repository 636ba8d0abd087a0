#include <tarnex/domain/job.h>

#include <tarnex/base/hex.h>
#include <tarnex/base/text.h>

#include <utility>

#include "tarnex/base/word_table.h"

namespace tarnex_domain::job {

namespace {

constexpr tarnex_base::WordTable<JobStatus::Value, 4> kJobStatusWords{{{
    {JobStatus::Queued, "queued"},
    {JobStatus::Running, "running"},
    {JobStatus::Success, "success"},
    {JobStatus::Failed, "failed"},
}}};
static_assert(kJobStatusWords.in_declaration_order());

constexpr tarnex_base::WordTable<RiskLevel::Value, 2> kRiskWords{{{
    {RiskLevel::Low, "low"},
    {RiskLevel::High, "high"},
}}};
static_assert(kRiskWords.in_declaration_order());

constexpr tarnex_base::WordTable<ApprovalRequirement::Value, 2> kApprovalWords{{{
    {ApprovalRequirement::NotRequired, "not_required"},
    {ApprovalRequirement::AdminConfirmation, "admin_confirmation"},
}}};
static_assert(kApprovalWords.in_declaration_order());

constexpr tarnex_base::WordTable<JobError::Kind, 6> kJobErrorNames{{{
    {JobError::Kind::Empty, "Empty"},
    {JobError::Kind::HighRiskRequiresApproval, "HighRiskRequiresApproval"},
    {JobError::Kind::ExpiredTask, "ExpiredTask"},
    {JobError::Kind::UnsignedTask, "UnsignedTask"},
    {JobError::Kind::TargetAgentMismatch, "TargetAgentMismatch"},
    {JobError::Kind::InvalidTimeout, "InvalidTimeout"},
}}};
static_assert(kJobErrorNames.in_declaration_order());

}  // namespace

std::string_view JobStatus::as_str() const { return kJobStatusWords.word(value_); }

std::optional<JobStatus> JobStatus::parse(std::string_view word) {
  if (auto value = kJobStatusWords.parse(word)) return JobStatus(*value);
  return std::nullopt;
}

std::string_view RiskLevel::as_str() const { return kRiskWords.word(value_); }

std::optional<RiskLevel> RiskLevel::parse(std::string_view word) {
  if (auto value = kRiskWords.parse(word)) return RiskLevel(*value);
  return std::nullopt;
}

std::string_view ApprovalRequirement::as_str() const { return kApprovalWords.word(value_); }

std::optional<ApprovalRequirement> ApprovalRequirement::parse(std::string_view word) {
  if (auto value = kApprovalWords.parse(word)) return ApprovalRequirement(*value);
  return std::nullopt;
}

JobError JobError::empty(std::string label) { return {Kind::Empty, std::move(label)}; }
JobError JobError::high_risk_requires_approval() { return {Kind::HighRiskRequiresApproval, {}}; }
JobError JobError::expired_task() { return {Kind::ExpiredTask, {}}; }
JobError JobError::unsigned_task() { return {Kind::UnsignedTask, {}}; }
JobError JobError::target_agent_mismatch() { return {Kind::TargetAgentMismatch, {}}; }
JobError JobError::invalid_timeout() { return {Kind::InvalidTimeout, {}}; }

std::string JobError::message() const {
  switch (kind_) {
    case Kind::Empty:
      return label_ + " cannot be empty";
    case Kind::HighRiskRequiresApproval:
      return "high-risk task requires approval";
    case Kind::ExpiredTask:
      return "task envelope is expired";
    case Kind::UnsignedTask:
      return "task envelope is unsigned";
    case Kind::TargetAgentMismatch:
      return "task envelope target agent mismatch";
    case Kind::InvalidTimeout:
      return "task timeout must be greater than zero";
  }
  return {};
}

std::string_view JobError::debug_name() const { return kJobErrorNames.word(kind_); }

tarnex::Result<std::string, JobError> non_empty(std::string value, std::string_view label) {
  if (tarnex_base::text::is_blank(value)) return tarnex::Err(JobError::empty(std::string(label)));
  return value;
}

namespace {

// What a request path cannot carry of one character, or none.
std::optional<std::string_view> path_fault(char32_t c) {
  if (tarnex_base::text::is_unicode_whitespace(c)) return "white space";
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "a control character";
  switch (c) {
    case '/':
      return "'/'";
    case '?':
      return "'?'";
    case '#':
      return "'#'";
    case '%':
      return "'%'";
    default:
      return std::nullopt;
  }
}

// The first character of the text that a request path cannot carry as it is, described, or
// none.
std::optional<std::string_view> first_path_fault(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (const auto fault = path_fault(tarnex_base::text::decode_utf8(text, pos))) return fault;
  }
  return std::nullopt;
}

// Enough of an over-long id to recognise it in an error, cut at a whole character: the id itself
// may be hundreds of kilobytes.
constexpr std::size_t kShownIdBytes = 64;

std::string shown_id(std::string_view id) {
  if (id.size() <= kMaxJobIdBytes) return std::string(id);
  std::string_view start = id.substr(0, kShownIdBytes);
  start.remove_suffix(tarnex_base::text::utf8_incomplete_suffix(start));
  return std::string(start) + "... (" + std::to_string(id.size()) + " bytes)";
}

std::optional<std::string> id_fault(std::string_view id) {
  if (id.size() > kMaxJobIdBytes) return "it is longer than " + std::to_string(kMaxJobIdBytes) + " bytes";
  if (id == "." || id == "..") return "it is \"" + std::string(id) + "\", which a browser resolves away";
  if (const auto fault = first_path_fault(id)) return "it holds " + std::string(*fault);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> job_id_path_refusal(std::string_view id) {
  if (tarnex_base::text::is_blank(id)) return std::nullopt;
  const auto fault = id_fault(id);
  if (!fault) return std::nullopt;
  return "job id \"" + shown_id(id) + "\" cannot be read back through a request path: " + *fault;
}

std::optional<std::string> job_id_from_path_segment(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  auto decoded = tarnex_base::hex::percent_decode(segment);
  if (!decoded || !tarnex_base::text::is_valid_utf8(*decoded) || first_path_fault(*decoded)) return std::nullopt;
  return decoded;
}

tarnex::Result<CommandTask, JobError> CommandTask::new_(std::string program,
                                                        std::vector<std::string> args,
                                                        std::chrono::milliseconds timeout) {
  std::string checked = TARNEX_TRY(non_empty(std::move(program), "command program"));
  // A negative duration cannot come from the unsigned inputs; it is refused alike.
  if (timeout <= std::chrono::milliseconds::zero()) return tarnex::Err(JobError::invalid_timeout());
  CommandTask task;
  task.program = std::move(checked);
  task.args = std::move(args);
  task.timeout = timeout;
  task.max_output_bytes = kDefaultMaxOutputBytes;
  task.risk = RiskLevel::High;
  return task;
}

}  // namespace tarnex_domain::job
