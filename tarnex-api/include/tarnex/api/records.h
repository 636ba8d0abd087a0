#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/json/error.h"
#include "tarnex/json/record.h"

// The HTTP API bodies that both sides of an enrollment speak: the agent writes EnrollAgentRequest
// and reads EnrollAgentResponse and the controller's identity document; the controller reads and
// writes the same descriptions. They live apart from the controller so that the agent reads them
// without linking the controller, its store and SQLite. Each record is described once for
// tarnex_json, which reads it (object or array form, defaults, exact messages with their
// position) and writes it (compact, members in declaration order).
namespace tarnex_api {

struct EnrollAgentLabel {
  std::string key;
  std::string value;
  bool operator==(const EnrollAgentLabel&) const = default;
};

struct EnrollAgentRequest {
  std::string token;
  std::string agent_id;
  std::string name;
  std::string public_key;
  std::string fingerprint;
  std::vector<EnrollAgentLabel> labels;
  bool operator==(const EnrollAgentRequest&) const = default;
};

struct EnrollAgentResponse {
  std::string agent_id;
  std::string controller_public_key;
  std::string controller_fingerprint;
  bool operator==(const EnrollAgentResponse&) const = default;
};

struct ControllerTlsEndpointResponse {
  std::optional<std::string> external_url;
  bool tls_enabled = false;
  bool operator==(const ControllerTlsEndpointResponse&) const = default;
};

// The public identity document. The controller always fills every member; the signing pair and
// the endpoint are optional only so that a reader accepts a document without them.
struct ControllerIdentityResponse {
  std::string controller_public_key;
  std::string controller_fingerprint;
  std::optional<std::string> controller_signing_public_key;
  std::optional<std::string> controller_signing_fingerprint;
  std::optional<ControllerTlsEndpointResponse> tls_endpoint;
  bool operator==(const ControllerIdentityResponse&) const = default;
};

// Reads one whole body as T; the error's display() is the message the API answers with
// ("missing field `job_id` at line 1 column 2").
template <class T>
tarnex::Result<T, tarnex_json::Error> read_api_record(std::string_view body) {
  return tarnex_json::from_text<T>(body);
}

// Compact JSON of a record or a list of records, without a line end.
template <class T>
std::string write_api_record(const T& record) {
  return tarnex_json::to_text(record);
}

}  // namespace tarnex_api

namespace tarnex_json {

template <>
struct RecordTraits<tarnex_api::EnrollAgentLabel> {
  using T = tarnex_api::EnrollAgentLabel;
  static constexpr std::string_view name = "EnrollAgentLabel";
  static constexpr auto fields = std::make_tuple(field("key", &T::key), field("value", &T::value));
};

template <>
struct RecordTraits<tarnex_api::EnrollAgentRequest> {
  using T = tarnex_api::EnrollAgentRequest;
  static constexpr std::string_view name = "EnrollAgentRequest";
  static constexpr auto fields =
      std::make_tuple(field("token", &T::token), field("agent_id", &T::agent_id), field("name", &T::name),
                      field("public_key", &T::public_key), field("fingerprint", &T::fingerprint),
                      field("labels", &T::labels));
};

template <>
struct RecordTraits<tarnex_api::EnrollAgentResponse> {
  using T = tarnex_api::EnrollAgentResponse;
  static constexpr std::string_view name = "EnrollAgentResponse";
  static constexpr auto fields =
      std::make_tuple(field("agent_id", &T::agent_id), field("controller_public_key", &T::controller_public_key),
                      field("controller_fingerprint", &T::controller_fingerprint));
};

template <>
struct RecordTraits<tarnex_api::ControllerTlsEndpointResponse> {
  using T = tarnex_api::ControllerTlsEndpointResponse;
  static constexpr std::string_view name = "ControllerTlsEndpointResponse";
  static constexpr auto fields =
      std::make_tuple(default_field("external_url", &T::external_url), field("tls_enabled", &T::tls_enabled));
};

template <>
struct RecordTraits<tarnex_api::ControllerIdentityResponse> {
  using T = tarnex_api::ControllerIdentityResponse;
  static constexpr std::string_view name = "ControllerIdentityResponse";
  static constexpr auto fields = std::make_tuple(
      field("controller_public_key", &T::controller_public_key),
      field("controller_fingerprint", &T::controller_fingerprint),
      default_field("controller_signing_public_key", &T::controller_signing_public_key),
      default_field("controller_signing_fingerprint", &T::controller_signing_fingerprint),
      default_field("tls_endpoint", &T::tls_endpoint));
};

}  // namespace tarnex_json
