#pragma once

#include <map>
#include <string>
#include <vector>

#include "tarnex/application/repositories.h"
#include "tarnex/domain/agent.h"

// In-memory repositories for the use-case tests. All of them write to one shared call log, so
// that the order of calls across repositories is visible, and any one call (counted across
// all of them, from 1) can be made to fail.
namespace tarnex_application::testing {

// The job, agent and token repositories and the audit repository share this error type, as
// they do in the controller, so the tests also prove that the error variants are told apart
// by position rather than by type.
struct FakeError {
  std::string text;
  bool operator==(const FakeError&) const = default;
};

class CallLog {
 public:
  // Makes the n-th call (from 1) fail with "fail #n"; 0 fails nothing.
  void fail_call(std::size_t n) { fail_at_ = n; }
  const std::vector<std::string>& calls() const { return calls_; }

  // Records the call; true when it is to fail.
  bool record(std::string call) {
    calls_.push_back(std::move(call));
    return calls_.size() == fail_at_;
  }
  FakeError error() const { return FakeError{"fail #" + std::to_string(calls_.size())}; }

 private:
  std::vector<std::string> calls_;
  std::size_t fail_at_ = 0;
};

// Like the store, it takes each job id, task id and nonce once.
class FakeJobRepository final : public CommandJobRepository<FakeError>,
                                public RunbookJobRepository<FakeError>,
                                public DriftCheckJobRepository<FakeError> {
 public:
  explicit FakeJobRepository(CallLog& log) : log_(log) {}

  tarnex::Result<void, FakeError> save_command_job(const tarnex_domain::job::JobRecord& job,
                                                   const tarnex_domain::job::CommandTask& task) override {
    if (log_.record("save_command_job " + job.id)) return tarnex::Err(log_.error());
    TARNEX_TRY(new_job(job));
    jobs.push_back(job);
    documents.push_back(task.program);
    return {};
  }
  tarnex::Result<void, FakeError> save_runbook_job(const tarnex_domain::job::JobRecord& job,
                                                   std::string_view document) override {
    if (log_.record("save_runbook_job " + job.id)) return tarnex::Err(log_.error());
    TARNEX_TRY(new_job(job));
    jobs.push_back(job);
    documents.emplace_back(document);
    return {};
  }
  tarnex::Result<void, FakeError> save_drift_check_job(const tarnex_domain::job::JobRecord& job,
                                                       std::string_view document) override {
    if (log_.record("save_drift_check_job " + job.id)) return tarnex::Err(log_.error());
    TARNEX_TRY(new_job(job));
    jobs.push_back(job);
    documents.emplace_back(document);
    return {};
  }
  tarnex::Result<void, FakeError> save_task_assignment(const tarnex_domain::job::TaskEnvelope& envelope) override {
    if (log_.record("save_task_assignment " + envelope.task_id)) return tarnex::Err(log_.error());
    for (const auto& stored : assignments) {
      if (stored.task_id == envelope.task_id) return tarnex::Err(FakeError{"task id taken: " + envelope.task_id});
      if (stored.nonce == envelope.nonce) return tarnex::Err(FakeError{"nonce taken: " + envelope.nonce});
    }
    assignments.push_back(envelope);
    return {};
  }

  std::vector<tarnex_domain::job::JobRecord> jobs;
  std::vector<std::string> documents;  // the program for command jobs
  std::vector<tarnex_domain::job::TaskEnvelope> assignments;

 private:
  tarnex::Result<void, FakeError> new_job(const tarnex_domain::job::JobRecord& job) const {
    for (const auto& stored : jobs) {
      if (stored.id == job.id) return tarnex::Err(FakeError{"job id taken: " + job.id});
    }
    return {};
  }

  CallLog& log_;
};

class FakeAuditRepository final : public AuditRepository<FakeError> {
 public:
  explicit FakeAuditRepository(CallLog& log) : log_(log) {}

  tarnex::Result<void, FakeError> write_audit_event(const tarnex_domain::audit::AuditEvent& event) override {
    if (log_.record("write_audit_event " + event.action)) return tarnex::Err(log_.error());
    events.push_back(event);
    return {};
  }
  tarnex::Result<std::vector<tarnex_domain::audit::AuditEvent>, FakeError> list(std::size_t limit) override {
    if (log_.record("list")) return tarnex::Err(log_.error());
    std::vector<tarnex_domain::audit::AuditEvent> out(events.rbegin(), events.rend());
    if (out.size() > limit) out.erase(out.begin() + static_cast<std::ptrdiff_t>(limit), out.end());
    return out;
  }

  std::vector<tarnex_domain::audit::AuditEvent> events;

 private:
  CallLog& log_;
};

class FakeAgentRepository final : public AgentRepository<FakeError> {
 public:
  explicit FakeAgentRepository(CallLog& log) : log_(log) {}

  tarnex::Result<std::optional<tarnex_domain::agent::Agent>, FakeError> find_by_id(
      const tarnex_domain::agent::AgentId& id) override {
    if (log_.record("find_by_id " + id.as_str())) return tarnex::Err(log_.error());
    const auto it = agents.find(id.as_str());
    if (it == agents.end()) return std::optional<tarnex_domain::agent::Agent>();
    return std::optional(it->second);
  }
  tarnex::Result<std::vector<tarnex_domain::agent::Agent>, FakeError> list() override {
    if (log_.record("list")) return tarnex::Err(log_.error());
    std::vector<tarnex_domain::agent::Agent> out;
    for (const auto& [id, agent] : agents) out.push_back(agent);
    return out;
  }
  tarnex::Result<bool, FakeError> revoke_agent_key(const tarnex_domain::agent::AgentId& id) override {
    if (log_.record("revoke_agent_key " + id.as_str())) return tarnex::Err(log_.error());
    const auto it = agents.find(id.as_str());
    if (it == agents.end()) return false;
    it->second.status = tarnex_domain::agent::AgentStatus::Disabled;
    return true;
  }
  tarnex::Result<bool, FakeError> update_agent_labels(
      const tarnex_domain::agent::AgentId& id, const std::vector<tarnex_domain::agent::AgentLabel>& labels) override {
    if (log_.record("update_agent_labels " + id.as_str())) return tarnex::Err(log_.error());
    const auto it = agents.find(id.as_str());
    if (it == agents.end()) return false;
    it->second.set_labels(labels);
    return true;
  }

  std::map<std::string, tarnex_domain::agent::Agent> agents;

 private:
  CallLog& log_;
};

struct StoredToken {
  std::string id;
  std::string token_hash;
  std::string default_labels;
  std::chrono::system_clock::time_point expires_at;
  std::uint32_t max_uses = 0;
  bool revoked = false;
};

class FakeTokenRepository final : public EnrollmentTokenRepository<FakeError> {
 public:
  explicit FakeTokenRepository(CallLog& log) : log_(log) {}

  tarnex::Result<void, FakeError> insert_enrollment_token_hash(std::string_view id, std::string_view token_hash,
                                                                std::string_view default_labels,
                                                                std::chrono::system_clock::time_point expires_at,
                                                                std::uint32_t max_uses) override {
    if (log_.record("insert_enrollment_token_hash " + std::string(id))) return tarnex::Err(log_.error());
    tokens.push_back({std::string(id), std::string(token_hash), std::string(default_labels), expires_at, max_uses});
    return {};
  }
  tarnex::Result<bool, FakeError> revoke_enrollment_token(std::string_view token_id) override {
    if (log_.record("revoke_enrollment_token " + std::string(token_id))) return tarnex::Err(log_.error());
    for (auto& token : tokens) {
      if (token.id == token_id && !token.revoked) {
        token.revoked = true;
        return true;
      }
    }
    return false;
  }

  std::vector<StoredToken> tokens;

 private:
  CallLog& log_;
};

}  // namespace tarnex_application::testing
