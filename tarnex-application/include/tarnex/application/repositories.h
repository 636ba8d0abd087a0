#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/domain/agent.h"
#include "tarnex/domain/audit.h"
#include "tarnex/domain/job.h"

// The storage interfaces the use cases work through. Each is a template over the storage's
// own error type, so this layer never names the concrete store; every operation returns
// success or that error.
namespace tarnex_application {

template <class E>
class AuditRepository {
 public:
  virtual ~AuditRepository() = default;
  // Appends one event.
  virtual tarnex::Result<void, E> write_audit_event(const tarnex_domain::audit::AuditEvent& event) = 0;
  // The newest `limit` events, newest first.
  virtual tarnex::Result<std::vector<tarnex_domain::audit::AuditEvent>, E> list(std::size_t limit) = 0;
};

template <class E>
class AgentRepository {
 public:
  virtual ~AgentRepository() = default;
  virtual tarnex::Result<std::optional<tarnex_domain::agent::Agent>, E> find_by_id(
      const tarnex_domain::agent::AgentId& id) = 0;
  virtual tarnex::Result<std::vector<tarnex_domain::agent::Agent>, E> list() = 0;
  // Sets the agent's status to disabled; true when a row changed.
  virtual tarnex::Result<bool, E> revoke_agent_key(const tarnex_domain::agent::AgentId& id) = 0;
  // Replaces the agent's labels; false when no such agent exists.
  virtual tarnex::Result<bool, E> update_agent_labels(const tarnex_domain::agent::AgentId& id,
                                                      const std::vector<tarnex_domain::agent::AgentLabel>& labels) = 0;
};

template <class E>
class EnrollmentTokenRepository {
 public:
  virtual ~EnrollmentTokenRepository() = default;
  // Stores a new token row (used count 0). Only the hash of the token is ever stored.
  virtual tarnex::Result<void, E> insert_enrollment_token_hash(std::string_view id, std::string_view token_hash,
                                                                std::string_view default_labels,
                                                                std::chrono::system_clock::time_point expires_at,
                                                                std::uint32_t max_uses) = 0;
  // Marks a token that is not yet revoked as revoked; true when one was.
  virtual tarnex::Result<bool, E> revoke_enrollment_token(std::string_view token_id) = 0;
};

// The three job repositories share save_task_assignment; one class implementing all three
// overrides it once for all of them.
template <class E>
class CommandJobRepository {
 public:
  virtual ~CommandJobRepository() = default;
  virtual tarnex::Result<void, E> save_command_job(const tarnex_domain::job::JobRecord& job,
                                                   const tarnex_domain::job::CommandTask& task) = 0;
  virtual tarnex::Result<void, E> save_task_assignment(const tarnex_domain::job::TaskEnvelope& envelope) = 0;
};

template <class E>
class RunbookJobRepository {
 public:
  virtual ~RunbookJobRepository() = default;
  virtual tarnex::Result<void, E> save_runbook_job(const tarnex_domain::job::JobRecord& job,
                                                   std::string_view runbook_document) = 0;
  virtual tarnex::Result<void, E> save_task_assignment(const tarnex_domain::job::TaskEnvelope& envelope) = 0;
};

template <class E>
class DriftCheckJobRepository {
 public:
  virtual ~DriftCheckJobRepository() = default;
  virtual tarnex::Result<void, E> save_drift_check_job(const tarnex_domain::job::JobRecord& job,
                                                       std::string_view policy_document) = 0;
  virtual tarnex::Result<void, E> save_task_assignment(const tarnex_domain::job::TaskEnvelope& envelope) = 0;
};

}  // namespace tarnex_application
