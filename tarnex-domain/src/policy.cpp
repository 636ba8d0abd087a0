#include <tarnex/domain/policy.h>

#include <array>
#include <utility>

#include "document_lines.h"
#include "tarnex/base/word_table.h"

namespace tarnex_domain::policy {

namespace {

constexpr tarnex_base::WordTable<DriftStatus::Value, 3> kDriftWords{{{
    {DriftStatus::Compliant, "compliant"},
    {DriftStatus::Drifted, "drifted"},
    {DriftStatus::Unknown, "unknown"},
}}};
static_assert(kDriftWords.in_declaration_order());

}  // namespace

std::string_view DriftStatus::as_str() const { return kDriftWords.word(value_); }

std::optional<DriftStatus> DriftStatus::parse(std::string_view word) {
  if (auto value = kDriftWords.parse(word)) return DriftStatus(*value);
  return std::nullopt;
}

PolicyParseError PolicyParseError::missing_field(std::string label) {
  return {Kind::MissingField, std::move(label)};
}
PolicyParseError PolicyParseError::unsupported_kind(std::string kind) {
  return {Kind::UnsupportedKind, std::move(kind)};
}
PolicyParseError PolicyParseError::unsupported_check(std::string kind) {
  return {Kind::UnsupportedCheck, std::move(kind)};
}
PolicyParseError PolicyParseError::unsupported_service_state(std::string state) {
  return {Kind::UnsupportedServiceState, std::move(state)};
}
PolicyParseError PolicyParseError::invalid_selector(std::string selector_message) {
  return {Kind::InvalidSelector, std::move(selector_message)};
}
PolicyParseError PolicyParseError::remediation_requires_approval() {
  return {Kind::RemediationRequiresApproval, {}};
}

std::string PolicyParseError::message() const {
  switch (kind_) {
    case Kind::MissingField:
      return "policy missing required field: " + detail_;
    case Kind::UnsupportedKind:
      return "unsupported policy kind: " + detail_;
    case Kind::UnsupportedCheck:
      return "unsupported policy check: " + detail_;
    case Kind::UnsupportedServiceState:
      return "unsupported service state: " + detail_;
    case Kind::InvalidSelector:
      return "invalid policy selector: " + detail_;
    case Kind::RemediationRequiresApproval:
      return "policy remediation requires approvalRequired: true in MVP";
  }
  return {};
}

const std::string& PolicyCheck::id() const {
  return std::visit([](const auto& check) -> const std::string& { return check.id; }, value_);
}

std::string_view PolicyCheck::kind_str() const {
  switch (value_.index()) {
    case 0:
      return "file";
    case 1:
      return "package";
    default:
      return "service";
  }
}

namespace {

// Unlike runbook parameters, a key that is present counts even with an empty value.
tarnex::Result<std::string, PolicyParseError> present_field(const Params& params,
                                                            std::string_view key,
                                                            std::string_view label) {
  auto found = params.find(std::string(key));
  if (found == params.end()) return tarnex::Err(PolicyParseError::missing_field(std::string(label)));
  return found->second;
}

tarnex::Result<PolicyCheck, PolicyParseError> build_file(const CheckBuilder& b) {
  std::string path = TARNEX_TRY(present_field(b.params, "path", "file.path"));
  std::string sha256 = TARNEX_TRY(present_field(b.params, "sha256", "file.sha256"));
  return PolicyCheck(PolicyCheck::File{b.id, std::move(path), std::move(sha256)});
}

tarnex::Result<PolicyCheck, PolicyParseError> build_package(const CheckBuilder& b) {
  std::string name = TARNEX_TRY(present_field(b.params, "name", "package.name"));
  auto state = b.params.find("state");
  bool present = state == b.params.end() || state->second == "present";
  return PolicyCheck(PolicyCheck::Package{b.id, std::move(name), present});
}

tarnex::Result<PolicyCheck, PolicyParseError> build_service(const CheckBuilder& b) {
  std::string name = TARNEX_TRY(present_field(b.params, "name", "service.name"));
  std::string state = TARNEX_TRY(present_field(b.params, "state", "service.state"));
  if (state != "running") return tarnex::Err(PolicyParseError::unsupported_service_state(state));
  return PolicyCheck(PolicyCheck::Service{b.id, std::move(name)});
}

}  // namespace

tarnex::Result<PolicyCheck, PolicyParseError> CheckBuilder::build() const {
  if (!kind) return tarnex::Err(PolicyParseError::missing_field("check kind"));
  if (*kind == "file") return build_file(*this);
  if (*kind == "package") return build_package(*this);
  if (*kind == "service") return build_service(*this);
  return tarnex::Err(PolicyParseError::unsupported_check(*kind));
}

namespace {

constexpr std::array<std::string_view, 3> kCheckKinds = {"file:", "package:", "service:"};

// Reads with section flags rather than fixed indentation: a line's meaning depends on
// the last section header seen.
class PolicyReader {
 public:
  tarnex::Result<void, PolicyParseError> read(const detail::DocumentLine& line);
  tarnex::Result<Policy, PolicyParseError> finish();

 private:
  bool read_flag_line(std::string_view text);
  tarnex::Result<void, PolicyParseError> read_check_line(std::string_view text);
  tarnex::Result<void, PolicyParseError> finish_check();

  bool in_checks_ = false;
  bool in_match_labels_ = false;
  bool has_remediation_ = false;
  bool approved_ = false;
  std::optional<std::string> api_version_;
  std::optional<std::string> kind_;
  std::optional<std::string> name_;
  std::map<std::string, std::string> match_labels_;
  std::optional<CheckBuilder> check_;
  std::vector<PolicyCheck> checks_;
};

tarnex::Result<void, PolicyParseError> PolicyReader::read(const detail::DocumentLine& line) {
  const std::string_view text = line.text;
  const std::size_t indent = line.indent;
  if (indent == 0) {
    // "spec:" itself opens the checks section as well as "checks:".
    in_checks_ = text == "spec:" || text == "checks:";
    in_match_labels_ = false;
    if (text == "remediation:") has_remediation_ = true;
  }
  if (auto value = detail::keyed_nonblank_value(text, "apiVersion")) {
    api_version_ = std::string(*value);
    return {};
  }
  if (auto kind = detail::keyed_nonblank_value(text, "kind")) {
    kind_ = std::string(*kind);
    return {};
  }
  if (indent <= 1 || read_flag_line(text)) return {};
  if (!name_) {
    if (auto name = detail::keyed_nonblank_value(text, "name")) {
      name_ = std::string(*name);
      return {};
    }
  }
  if (in_match_labels_ && indent >= 6) {
    if (auto pair = detail::split_first_colon(text)) {
      match_labels_[std::string(pair->key)] = std::string(pair->value);
      return {};
    }
  }
  if (in_checks_ && indent >= 4) return read_check_line(text);
  return {};
}

// Only these exact texts change the section flags.
bool PolicyReader::read_flag_line(std::string_view text) {
  if (text == "checks:") {
    in_checks_ = true;
    in_match_labels_ = false;
  } else if (text == "matchLabels:") {
    in_match_labels_ = true;
  } else if (text == "remediation:") {
    has_remediation_ = true;
    in_checks_ = false;
    in_match_labels_ = false;
  } else if (text == "approvalRequired: true") {
    approved_ = true;
  } else if (text == "approvalRequired: false") {
    approved_ = false;
  } else {
    return false;
  }
  return true;
}

tarnex::Result<void, PolicyParseError> PolicyReader::read_check_line(std::string_view text) {
  if (auto id = detail::keyed_value(text, "- id")) {
    if (auto step = finish_check(); !step) return tarnex::Err(std::move(step).error());
    check_ = CheckBuilder{std::string(*id), std::nullopt, {}};
    return {};
  }
  if (!check_) return {};
  for (std::string_view kind_line : kCheckKinds) {
    if (text == kind_line) {
      check_->kind = std::string(kind_line.substr(0, kind_line.size() - 1));
      return {};
    }
  }
  if (text.back() == ':') {
    check_->kind = std::string(detail::strip_trailing_colons(text));
  } else if (auto pair = detail::split_first_colon(text)) {
    check_->params[std::string(pair->key)] = std::string(pair->value);
  }
  return {};
}

tarnex::Result<void, PolicyParseError> PolicyReader::finish_check() {
  if (!check_) return {};
  PolicyCheck check = TARNEX_TRY(check_->build());
  checks_.push_back(std::move(check));
  check_.reset();
  return {};
}

tarnex::Result<Policy, PolicyParseError> PolicyReader::finish() {
  if (auto step = finish_check(); !step) return tarnex::Err(std::move(step).error());
  if (has_remediation_ && !approved_) {
    return tarnex::Err(PolicyParseError::remediation_requires_approval());
  }
  if (!api_version_) return tarnex::Err(PolicyParseError::missing_field("apiVersion"));
  if (!kind_) return tarnex::Err(PolicyParseError::missing_field("kind"));
  if (*kind_ != "Policy") return tarnex::Err(PolicyParseError::unsupported_kind(*kind_));
  if (!name_) return tarnex::Err(PolicyParseError::missing_field("metadata.name"));
  if (match_labels_.empty()) {
    return tarnex::Err(PolicyParseError::missing_field("spec.selector.matchLabels"));
  }
  if (checks_.empty()) return tarnex::Err(PolicyParseError::missing_field("spec.checks"));
  // std::map orders std::string keys by unsigned byte value.
  std::string selector_text;
  for (const auto& [key, value] : match_labels_) {
    if (!selector_text.empty()) selector_text += ',';
    selector_text += key + "=" + value;
  }
  auto selector = selector::Selector::parse(selector_text);
  if (!selector) return tarnex::Err(PolicyParseError::invalid_selector(selector.error().message()));
  return Policy{std::move(*name_), std::move(*selector), std::move(checks_)};
}

}  // namespace

tarnex::Result<Policy, PolicyParseError> parse_policy_document(std::string_view document) {
  PolicyReader reader;
  for (const detail::DocumentLine& line : detail::document_lines(document)) {
    if (auto step = reader.read(line); !step) return tarnex::Err(std::move(step).error());
  }
  return reader.finish();
}

}  // namespace tarnex_domain::policy
