#include <algorithm>
#include <chrono>

#include "session/agent_session.h"
#include "session/violation_gate.h"
#include "store_parts/audit_writes.h"
#include "store_parts/target_sweep.h"
#include "store_parts/task_wire.h"
#include "tarnex/base/text.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/identity.h"
#include "tarnex/domain/agent.h"

namespace tarnex_controller {


namespace {

using tarnex_domain::audit::AuditValue;
using tarnex_domain::job::JobStatus;
namespace wire = tarnex_protocol;

struct Chosen {
  wire::TaskWire task;
  std::string_view action;
};

// An expired envelope is never sent (the agent refuses it from its expiry on); its target is
// finished here. Only this many per session step, so that a long backlog does not hold up the
// session: the sweep finishes the rest.
constexpr std::size_t kExpiredPerPick = 10;

struct PendingChoice {
  std::optional<std::pair<tarnex_domain::job::TaskEnvelope, Chosen>> picked;
  // Jobs whose assignment to this agent expired before it could be delivered.
  std::vector<std::string> expired_jobs;
};

// The first pending assignment that has not expired, of the first kind that has one: commands,
// runbooks, drift checks. Expired ones met on the way are noted.
tarnex::Result<PendingChoice, ControllerError> choose_pending(tarnex_store::SqliteStore& store,
                                                              std::string_view agent_id,
                                                              tarnex_base::time::TimePoint now) {
  PendingChoice choice;
  const auto take = [&](const auto& rows, const auto& make) {
    for (const auto& row : rows) {
      if (now >= row.envelope.expires_at) {
        auto& expired = choice.expired_jobs;
        const std::string& job_id = row.envelope.job_id;
        if (expired.size() < kExpiredPerPick && std::find(expired.begin(), expired.end(), job_id) == expired.end()) {
          expired.push_back(job_id);
        }
        continue;
      }
      choice.picked.emplace(row.envelope, make(row));
      return true;
    }
    return false;
  };
  auto commands =
      TARNEX_TRY_MAP(store.list_pending_command_assignments_for_agent(agent_id), ControllerError::store);
  if (take(commands, [](const tarnex_store::PendingCommandAssignment& row) {
        return Chosen{wire::CommandTaskWire{row.task.program, row.task.args, tarnex_base::time::duration_millis(row.task.timeout),
                                            row.task.max_output_bytes},
                      "job_started"};
      })) {
    return choice;
  }
  auto runbooks =
      TARNEX_TRY_MAP(store.list_pending_runbook_assignments_for_agent(agent_id), ControllerError::store);
  // A runbook job exists only once confirmed, and its tasks were signed as confirmed.
  if (take(runbooks, [](const tarnex_store::PendingRunbookAssignment& row) {
        return Chosen{wire::RunbookExecutionTaskWire{row.document, tarnex_base::time::duration_millis(row.timeout), true},
                      "runbook_job_started"};
      })) {
    return choice;
  }
  auto drift =
      TARNEX_TRY_MAP(store.list_pending_drift_check_assignments_for_agent(agent_id), ControllerError::store);
  take(drift, [](const tarnex_store::PendingDriftCheckAssignment& row) {
    return Chosen{wire::DriftCheckTaskWire{row.document}, "drift_check_job_started"};
  });
  return choice;
}

tarnex_domain::policy::DriftStatus drift_status_word(std::string_view word) {
  using tarnex_domain::policy::DriftStatus;
  if (word == "compliant") return DriftStatus::Compliant;
  if (word == "drifted") return DriftStatus::Drifted;
  return DriftStatus::Unknown;
}

bool is_delivered(const std::optional<DeliveredTask>& delivered, std::string_view job_id, std::string_view task_id) {
  return delivered && delivered->job_id == job_id && delivered->task_id == task_id;
}

// The security event of data that the agent sent and the store refuses, when its budget lets it.
tarnex::Result<void, ControllerError> record_violation(tarnex_store::SqliteStore& store, const ViolationGate& admit,
                                                       std::string_view action, std::string_view agent_id,
                                                       tarnex_base::time::TimePoint now) {
  if (admit && !admit(action)) return {};
  return audit_security(store, action, agent_id, now);
}

tarnex::Result<bool, ControllerError> handle_task_result(tarnex_store::SqliteStore& store, std::string_view agent_id,
                                                         const wire::WirePayload::TaskResult& result,
                                                         const ViolationGate& admit, tarnex_base::time::TimePoint now) {
  const JobStatus outcome = result.exit_code == 0 ? JobStatus::Success : JobStatus::Failed;
  // Each target reports for its own assignment; the store derives the job's status from all.
  auto recorded = TARNEX_TRY_MAP(store.record_target_result(result.job_id, agent_id, outcome), ControllerError::store);
  if (!recorded) {
    TARNEX_TRY(record_violation(store, admit, "websocket_unexpected_task_data", agent_id, now));
    return false;
  }
  TARNEX_TRY(audit_job(store, result.exit_code == 0 ? "job_completed" : "job_failed", result.job_id,
                       "agent_id=" + std::string(agent_id) + ",exit_code=" + std::to_string(result.exit_code), now));
  return true;
}

// The agent refused the task it was sent, so it will never answer it: its target is finished
// now rather than at its deadline. A target that the sweep finished already keeps that finish.
tarnex::Result<void, ControllerError> finish_refused_target(tarnex_store::SqliteStore& store, std::string_view agent_id,
                                                            std::string_view job_id, tarnex_base::time::TimePoint now) {
  auto recorded =
      TARNEX_TRY_MAP(store.record_target_result(job_id, agent_id, JobStatus::Failed), ControllerError::store);
  if (!recorded) return {};
  const std::string_view reason = target_failure_word(TargetFailure::Refused);
  return audit_job(store, "job_failed", job_id, "agent_id=" + std::string(agent_id) + ",reason=" + std::string(reason),
                   now);
}

// Sizes, form and budget were checked on the session's thread (check_agent_data), which also
// read whether the facts report the agent degraded.
tarnex::Result<bool, ControllerError> handle_snapshot(tarnex_store::SqliteStore& store, std::string_view agent_id,
                                                      const wire::WirePayload& payload, bool reports_degraded,
                                                      const ViolationGate& admit, tarnex_base::time::TimePoint now) {
  const std::string session_agent(agent_id);
  if (const auto* facts = payload.get_if<wire::WirePayload::FactsSnapshot>()) {
    if (facts->agent_id != agent_id) {
      TARNEX_TRY(record_violation(store, admit, "websocket_facts_agent_mismatch", agent_id, now));
      return false;
    }
    if (reports_degraded) {
      TARNEX_TRY_MAP(store.mark_agent_degraded(agent_id, now), ControllerError::store);
    }
    TARNEX_TRY_MAP(store.insert_facts_snapshot(agent_id, facts->body, now), ControllerError::store);
    return false;
  }
  if (const auto* metrics = payload.get_if<wire::WirePayload::MetricsSnapshot>()) {
    if (metrics->agent_id != agent_id) {
      TARNEX_TRY(record_violation(store, admit, "websocket_metrics_agent_mismatch", agent_id, now));
      return false;
    }
    TARNEX_TRY_MAP(store.insert_metrics_snapshot(agent_id, metrics->body, now), ControllerError::store);
    return false;
  }
  const auto& report = *payload.get_if<wire::WirePayload::DriftReport>();
  if (report.agent_id != agent_id) {
    TARNEX_TRY(record_violation(store, admit, "websocket_drift_agent_mismatch", agent_id, now));
    return false;
  }
  tarnex_domain::policy::DriftReport stored{"agent-reported", report.expected, report.actual,
                                            drift_status_word(report.status)};
  TARNEX_TRY_MAP(store.insert_drift_report(agent_id, stored, now), ControllerError::store);
  TARNEX_TRY(audit_drift(store, agent_id,
                         AuditValue::plain("policy_name=agent-reported,status=" + std::string(stored.status.as_str())),
                         now));
  return false;
}

}  // namespace

tarnex::Result<HelloVerdict, ControllerError> validate_agent_ws_hello(tarnex_store::SqliteStore& store,
                                                                      std::string_view agent_id,
                                                                      std::string_view fingerprint) {
  auto identity = TARNEX_TRY_MAP(store.find_agent_identity(agent_id), ControllerError::store);
  if (!identity) return HelloVerdict{std::nullopt, "websocket_unknown_agent"};
  if (identity->fingerprint != fingerprint) return HelloVerdict{std::nullopt, "websocket_fingerprint_mismatch"};
  return HelloVerdict{std::move(identity->public_key), {}};
}

std::string recorded_agent_id(std::string_view agent_id) {
  if (agent_id.size() > tarnex_domain::agent::kMaxEnrolledAgentIdBytes) return "invalid agent id";
  for (std::size_t pos = 0; pos < agent_id.size();) {
    const char32_t c = tarnex_base::text::decode_utf8(agent_id, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "invalid agent id";
  }
  return std::string(agent_id);
}

bool verify_agent_auth_response(std::string_view public_key, std::string_view sent_nonce, std::string_view nonce,
                                std::string_view signature) {
  if (nonce != sent_nonce) return false;
  auto verified = tarnex_core::identity::verify_challenge_signature(public_key, sent_nonce, signature);
  return verified.has_value() && *verified;
}

tarnex::Result<std::optional<wire::WireMessage>, ControllerError> pending_task_assignment_message(
    tarnex_store::SqliteStore& store, std::string_view agent_id, tarnex_base::time::TimePoint now) {
  auto choice = TARNEX_TRY(choose_pending(store, agent_id, now));
  for (const auto& job_id : choice.expired_jobs) {
    TARNEX_TRY(finish_open_target(store, job_id, agent_id, TargetFailure::Expired, now));
  }
  if (!choice.picked) return std::optional<wire::WireMessage>();
  auto& [envelope, pick] = *choice.picked;
  // Marks this agent's assignment as sent (never offered again) and a queued job running; the
  // job's other targets keep theirs for their own next sessions.
  TARNEX_TRY_MAP(store.mark_target_delivered(envelope.job_id, agent_id), ControllerError::store);
  TARNEX_TRY(audit_job(store, pick.action, envelope.job_id, "agent_id=" + std::string(agent_id), now));
  wire::WireMessage message;
  message.message_id = TARNEX_TRY(generate_token("msg"));
  message.correlation_id = envelope.task_id;
  message.agent_id = std::string(agent_id);
  message.timestamp_ms = tarnex_base::time::epoch_millis(now);
  message.payload = wire::WirePayload::TaskAssignment{task_envelope_to_wire(envelope), std::move(pick.task)};
  return std::optional<wire::WireMessage>(std::move(message));
}

namespace {

tarnex::Result<bool, ControllerError> store_data_message(tarnex_store::SqliteStore& store, std::string_view agent_id,
                                                         const std::optional<DeliveredTask>& delivered,
                                                         const wire::WireMessage& message, const DataCheck& checked,
                                                         const ViolationGate& admit, tarnex_base::time::TimePoint now) {
  const std::string session_agent(agent_id);
  const wire::WirePayload& payload = message.payload;
  // A refused message stands as its fixed event (a dropped one as nothing) and ends the phase as
  // it would have. The budgets bound what is stored of it, never what it answers: a security
  // event that is not stored is still the agent's refusal of the delivered task, whose target
  // fails as refused.
  const bool final_kind = payload.get_if<wire::WirePayload::SecurityEvent>() != nullptr;
  if (checked.outcome != DataCheck::Outcome::Store) {
    if (checked.outcome == DataCheck::Outcome::Refuse) {
      TARNEX_TRY(record_violation(store, admit, checked.refusal, agent_id, now));
    }
    if (final_kind && delivered) TARNEX_TRY(finish_refused_target(store, agent_id, delivered->job_id, now));
    return final_kind;
  }
  if (const auto* chunk = payload.get_if<wire::WirePayload::OutputChunk>()) {
    if (!is_delivered(delivered, chunk->job_id, chunk->task_id)) {
      TARNEX_TRY(record_violation(store, admit, "websocket_unexpected_task_data", agent_id, now));
      return false;
    }
    tarnex_application::JobOutputChunk stored{chunk->job_id, session_agent, chunk->data, chunk->sequence,
                                             chunk->stream == wire::OutputStream::Stdout
                                                 ? tarnex_application::JobOutputStream::Stdout
                                                 : tarnex_application::JobOutputStream::Stderr};
    TARNEX_TRY_MAP(store.append_job_output_chunk_record(stored), ControllerError::store);
    return false;
  }
  if (const auto* result = payload.get_if<wire::WirePayload::TaskResult>()) {
    if (!is_delivered(delivered, result->job_id, result->task_id)) {
      TARNEX_TRY(record_violation(store, admit, "websocket_unexpected_task_data", agent_id, now));
      return false;
    }
    return handle_task_result(store, agent_id, *result, admit, now);
  }
  if (const auto* event = payload.get_if<wire::WirePayload::SecurityEvent>()) {
    if (event->agent_id != agent_id) {
      TARNEX_TRY(record_violation(store, admit, "websocket_security_event_agent_mismatch", agent_id, now));
    } else {
      TARNEX_TRY(audit_agent_security_event(store, event->action, session_agent, event->detail, now));
      if (delivered) TARNEX_TRY(finish_refused_target(store, agent_id, delivered->job_id, now));
    }
    return true;
  }
  if (payload.get_if<wire::WirePayload::FactsSnapshot>() || payload.get_if<wire::WirePayload::MetricsSnapshot>() ||
      payload.get_if<wire::WirePayload::DriftReport>()) {
    return handle_snapshot(store, agent_id, payload, checked.reports_degraded, admit, now);
  }
  TARNEX_TRY(record_violation(store, admit, "websocket_unexpected_task_data", agent_id, now));
  return false;
}

}  // namespace

tarnex::Result<bool, ControllerError> handle_agent_task_data_message(tarnex_store::SqliteStore& store,
                                                                    std::string_view agent_id,
                                                                    const std::optional<DeliveredTask>& delivered,
                                                                    const wire::WireMessage& message,
                                                                    const DataCheck& checked,
                                                                    const ViolationGate& admit,
                                                                    tarnex_base::time::TimePoint now) {
  // All of a message or none of it: a result whose target is finished but whose event failed to
  // write would be neither stored nor open to be finished as failed.
  auto unit = TARNEX_TRY_MAP(store.begin_immediate(), ControllerError::store);
  const bool final_message = TARNEX_TRY(store_data_message(store, agent_id, delivered, message, checked, admit, now));
  TARNEX_TRY_MAP(unit.commit(), ControllerError::store);
  return final_message;
}

}  // namespace tarnex_controller
