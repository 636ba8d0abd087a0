#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tarnex/application/repositories.h"
#include "tarnex/base/result.h"
#include "tarnex/domain/audit.h"

// Creating and revoking enrollment tokens. The audit trail names the token only by its id,
// as a secret reference: neither the token nor its hash is ever written to it. The actor is
// always "admin". A failed audit write leaves the token row as changed.
namespace tarnex_application {

namespace token_steps {

// The shape shared by both token use-case errors: Repository, Audit, by index.
template <class RepoE, class AuditE>
class TokenChangeError {
 public:
  enum class Kind : std::uint8_t { Repository, Audit };
  using Variant = std::variant<RepoE, AuditE>;

  static TokenChangeError repository(RepoE e) { return make<0>(std::move(e)); }
  static TokenChangeError audit(AuditE e) { return make<1>(std::move(e)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const { return value_; }
  const RepoE* as_repository() const { return std::get_if<0>(&value_); }
  const AuditE* as_audit() const { return std::get_if<1>(&value_); }

  bool operator==(const TokenChangeError&) const = default;

 private:
  template <std::size_t I, class T>
  static TokenChangeError make(T&& value) {
    return TokenChangeError(Variant(std::in_place_index<I>, std::forward<T>(value)));
  }
  explicit TokenChangeError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

inline tarnex_domain::audit::AuditEvent token_event(std::string action, const std::string& token_id,
                                                    std::chrono::system_clock::time_point at) {
  return tarnex_domain::audit::AuditEvent{tarnex_domain::audit::AuditCategory::Enrollment,
                                          std::move(action),
                                          "admin",
                                          token_id,
                                          tarnex_domain::audit::AuditValue::secret_ref(token_id),
                                          at};
}

}  // namespace token_steps

template <class RepoE, class AuditE>
using CreateEnrollmentTokenError = token_steps::TokenChangeError<RepoE, AuditE>;
template <class RepoE, class AuditE>
using RevokeEnrollmentTokenError = token_steps::TokenChangeError<RepoE, AuditE>;

struct CreateEnrollmentTokenInput {
  std::string id;          // "et-" and a ULID, chosen by the caller
  std::string token_hash;  // SHA-256 hex of the plain token
  std::string default_labels;
  std::uint32_t max_uses = 1;
  std::chrono::system_clock::time_point expires_at;
  std::chrono::system_clock::time_point occurred_at;
};

struct CreateEnrollmentTokenOutput {
  std::string id;
  std::chrono::system_clock::time_point expires_at;
  std::uint32_t max_uses = 1;

  bool operator==(const CreateEnrollmentTokenOutput&) const = default;
};

struct RevokeEnrollmentTokenInput {
  std::string token_id;
  std::chrono::system_clock::time_point occurred_at;
};

struct CreateEnrollmentToken {
  template <class RepoE, class AuditE>
  static tarnex::Result<CreateEnrollmentTokenOutput, CreateEnrollmentTokenError<RepoE, AuditE>> execute(
      EnrollmentTokenRepository<RepoE>& tokens, AuditRepository<AuditE>& audit, CreateEnrollmentTokenInput input) {
    using Error = CreateEnrollmentTokenError<RepoE, AuditE>;
    TARNEX_TRY_MAP(tokens.insert_enrollment_token_hash(input.id, input.token_hash, input.default_labels,
                                                       input.expires_at, input.max_uses),
                   Error::repository);
    TARNEX_TRY_MAP(audit.write_audit_event(token_steps::token_event("enrollment_token_created", input.id,
                                                                    input.occurred_at)),
                   Error::audit);
    return CreateEnrollmentTokenOutput{std::move(input.id), input.expires_at, input.max_uses};
  }
};

struct RevokeEnrollmentToken {
  // True when this call revoked a token; false (and no audit event) for an unknown or an
  // already revoked one.
  template <class RepoE, class AuditE>
  static tarnex::Result<bool, RevokeEnrollmentTokenError<RepoE, AuditE>> execute(
      EnrollmentTokenRepository<RepoE>& tokens, AuditRepository<AuditE>& audit, RevokeEnrollmentTokenInput input) {
    using Error = RevokeEnrollmentTokenError<RepoE, AuditE>;
    const bool revoked = TARNEX_TRY_MAP(tokens.revoke_enrollment_token(input.token_id), Error::repository);
    if (!revoked) return false;
    TARNEX_TRY_MAP(audit.write_audit_event(token_steps::token_event("enrollment_token_revoked", input.token_id,
                                                                    input.occurred_at)),
                   Error::audit);
    return true;
  }
};

}  // namespace tarnex_application
