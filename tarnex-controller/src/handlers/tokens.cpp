#include "handlers/tokens.h"

#include <string>
#include <utility>

#include "tarnex/application/enrollment_token_use_cases.h"
#include "tarnex/base/text.h"
#include "tarnex/base/time.h"
#include "tarnex/controller/api_records.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/id.h"
#include "tarnex/store/default_labels.h"

namespace tarnex_controller {

namespace {

namespace time = tarnex_base::time;
using tarnex_store::StoreError;

ControllerError from_store(StoreError error) { return ControllerError::store(std::move(error)); }

tarnex::Result<CreateEnrollmentTokenRequest, ControllerError> read_request(std::string_view body) {
  if (tarnex_base::text::is_blank(body)) return CreateEnrollmentTokenRequest{};
  auto request = TARNEX_TRY_MAP(read_api_record<CreateEnrollmentTokenRequest>(body),
                                [](const tarnex_json::Error& error) { return ControllerError::json(error.display()); });
  if (request.max_uses == 0) return tarnex::Err(ControllerError::json("max_uses must be greater than zero"));
  if (request.expires_in_seconds == 0) {
    return tarnex::Err(ControllerError::json("expires_in_seconds must be greater than zero"));
  }
  // A token whose default labels do not convert would burn a use at every enrollment and
  // never enroll anyone.
  TARNEX_TRY_MAP(tarnex_store::parse_default_labels(request.default_labels),
                 [](const StoreError& error) { return ControllerError::json(error.text()); });
  return request;
}

template <class E>
ControllerError from_token_error(const E& error) {
  return std::visit([](const auto& inner) { return from_store(inner); }, error.variant());
}

// An expiry beyond what can be stored is refused like the other invalid requests, before
// anything is written.
tarnex::Result<time::TimePoint, ControllerError> expiry(time::TimePoint now, std::uint64_t expires_in_seconds) {
  const auto expires_at = time::add_seconds_checked(now, expires_in_seconds);
  if (!expires_at) {
    return tarnex::Err(ControllerError::json("expires_in_seconds is too large: " + std::to_string(expires_in_seconds)));
  }
  return *expires_at;
}

}  // namespace

tarnex::Result<NewEnrollmentToken, ControllerError> prepare_enrollment_token(std::string_view body,
                                                                             time::TimePoint now) {
  const auto request = TARNEX_TRY(read_request(body));
  std::string id = TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid("et"),
                                  [](const tarnex_core::identity::IdentityError& error) {
                                    return ControllerError::json(error.message());
                                  });
  std::string token = TARNEX_TRY(generate_token("enroll"));
  const time::TimePoint expires_at = TARNEX_TRY(expiry(now, request.expires_in_seconds));
  tarnex_application::CreateEnrollmentTokenInput input{
      std::move(id), hash_token(token), request.default_labels, request.max_uses, expires_at, now};
  return NewEnrollmentToken{std::move(input), std::move(token), request.expires_in_seconds};
}

tarnex::Result<void, ControllerError> store_enrollment_token(const NewEnrollmentToken& token,
                                                             tarnex_store::SqliteStore& store, time::TimePoint now) {
  // The expiry was checked before the request was queued; the token is stamped with the time it
  // is stored at, as its audit event is, so the expiry is taken again from that time.
  tarnex_application::CreateEnrollmentTokenInput input = token.input;
  input.occurred_at = now;
  input.expires_at = TARNEX_TRY(expiry(input.occurred_at, token.expires_in_seconds));
  auto created = tarnex_application::CreateEnrollmentToken::execute<StoreError, StoreError>(store, store,
                                                                                            std::move(input));
  if (!created) return tarnex::Err(from_token_error(created.error()));
  return {};
}

std::string enrollment_token_text(const NewEnrollmentToken& token) {
  return write_api_record(CreateEnrollmentTokenResponse{token.input.id, token.token, token.expires_in_seconds});
}

tarnex::Result<std::vector<tarnex_store::EnrollmentTokenRecord>, ControllerError> read_enrollment_tokens(
    tarnex_store::SqliteStore& store) {
  return TARNEX_TRY_MAP(store.list_enrollment_tokens(), from_store);
}

std::string enrollment_tokens_text(const std::vector<tarnex_store::EnrollmentTokenRecord>& tokens) {
  std::string joined;
  joined.reserve(tokens.size() * 160);
  for (const auto& token : tokens) {
    if (!joined.empty()) joined += ',';
    const std::uint32_t remaining = token.used_count >= token.max_uses ? 0 : token.max_uses - token.used_count;
    const std::int64_t seconds = time::epoch_seconds(token.expires_at);
    joined += write_api_record(EnrollmentTokenSummaryResponse{
        token.id, token.default_labels, token.max_uses, token.used_count, remaining, token.revoked,
        seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0});
  }
  return joined;
}

}  // namespace tarnex_controller
