#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarnex/application/repositories.h"
#include "tarnex/base/result.h"
#include "tarnex/domain/agent.h"
#include "tarnex/domain/audit.h"

// Admin changes to one agent. Each validates the id, makes the change, writes one audit
// event after it and reads the agent back. A failed audit write does not undo the change:
// a revoked agent stays revoked even when the caller sees the error.
namespace tarnex_application {

namespace agent_steps {

// The shape shared by both agent use-case errors: Agent, Repository, Audit, by index.
template <class RepoE, class AuditE>
class AgentChangeError {
 public:
  enum class Kind : std::uint8_t { Agent, Repository, Audit };
  using Variant = std::variant<tarnex_domain::agent::AgentError, RepoE, AuditE>;

  static AgentChangeError agent(tarnex_domain::agent::AgentError e) { return make<0>(std::move(e)); }
  static AgentChangeError repository(RepoE e) { return make<1>(std::move(e)); }
  static AgentChangeError audit(AuditE e) { return make<2>(std::move(e)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const { return value_; }
  const tarnex_domain::agent::AgentError* as_agent() const { return std::get_if<0>(&value_); }
  const RepoE* as_repository() const { return std::get_if<1>(&value_); }
  const AuditE* as_audit() const { return std::get_if<2>(&value_); }

  bool operator==(const AgentChangeError&) const = default;

 private:
  template <std::size_t I, class T>
  static AgentChangeError make(T&& value) {
    return AgentChangeError(Variant(std::in_place_index<I>, std::forward<T>(value)));
  }
  explicit AgentChangeError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

inline tarnex_domain::audit::AuditEvent agent_event(std::string action, std::string actor, std::string agent_id,
                                                    std::string text, std::chrono::system_clock::time_point at) {
  return tarnex_domain::audit::AuditEvent{tarnex_domain::audit::AuditCategory::Agent,
                                          std::move(action),
                                          std::move(actor),
                                          std::move(agent_id),
                                          tarnex_domain::audit::AuditValue::plain(std::move(text)),
                                          at};
}

}  // namespace agent_steps

template <class RepoE, class AuditE>
using RevokeAgentKeyError = agent_steps::AgentChangeError<RepoE, AuditE>;
template <class RepoE, class AuditE>
using UpdateAgentLabelsError = agent_steps::AgentChangeError<RepoE, AuditE>;

struct RevokeAgentKeyInput {
  std::string agent_id;
  std::string actor;
  std::chrono::system_clock::time_point occurred_at;
};

struct UpdateAgentLabelsInput {
  std::string agent_id;
  std::vector<tarnex_domain::agent::AgentLabel> labels;
  std::string actor;
  std::chrono::system_clock::time_point occurred_at;
};

struct RevokeAgentKey {
  // Absent when no agent has the id. An agent that is already disabled comes back as read,
  // with no write and no audit event.
  template <class RepoE, class AuditE>
  static tarnex::Result<std::optional<tarnex_domain::agent::Agent>, RevokeAgentKeyError<RepoE, AuditE>> execute(
      AgentRepository<RepoE>& agents, AuditRepository<AuditE>& audit, RevokeAgentKeyInput input) {
    using Error = RevokeAgentKeyError<RepoE, AuditE>;
    using tarnex_domain::agent::AgentStatus;
    const auto id = TARNEX_TRY_MAP(tarnex_domain::agent::AgentId::new_(input.agent_id), Error::agent);
    auto found = TARNEX_TRY_MAP(agents.find_by_id(id), Error::repository);
    if (!found) return std::optional<tarnex_domain::agent::Agent>();
    if (found->status == AgentStatus::Disabled) return found;
    // Whether a row changed does not matter: the agent was just read, and the reading
    // below shows the outcome.
    TARNEX_TRY_MAP(agents.revoke_agent_key(id), Error::repository);
    auto event = agent_steps::agent_event("agent_key_revoked", std::move(input.actor), std::move(input.agent_id),
                                          "status=revoked", input.occurred_at);
    TARNEX_TRY_MAP(audit.write_audit_event(event), Error::audit);
    return TARNEX_TRY_MAP(agents.find_by_id(id), Error::repository);
  }
};

struct UpdateAgentLabels {
  // Replaces the whole label list (an empty list clears it). Absent, and no audit event,
  // when no agent has the id.
  template <class RepoE, class AuditE>
  static tarnex::Result<std::optional<tarnex_domain::agent::Agent>, UpdateAgentLabelsError<RepoE, AuditE>> execute(
      AgentRepository<RepoE>& agents, AuditRepository<AuditE>& audit, UpdateAgentLabelsInput input) {
    using Error = UpdateAgentLabelsError<RepoE, AuditE>;
    const auto id = TARNEX_TRY_MAP(tarnex_domain::agent::AgentId::new_(input.agent_id), Error::agent);
    const bool exists = TARNEX_TRY_MAP(agents.update_agent_labels(id, input.labels), Error::repository);
    if (!exists) return std::optional<tarnex_domain::agent::Agent>();
    auto event = agent_steps::agent_event("agent_labels_updated", std::move(input.actor), std::move(input.agent_id),
                                          "label_count=" + std::to_string(input.labels.size()), input.occurred_at);
    TARNEX_TRY_MAP(audit.write_audit_event(event), Error::audit);
    return TARNEX_TRY_MAP(agents.find_by_id(id), Error::repository);
  }
};

}  // namespace tarnex_application
