#include "tarnex/store/store_error.h"

#include <string_view>

#include "tarnex/base/text.h"

namespace tarnex_store {

StoreError StoreError::duplicate_agent() { return StoreError(Kind::DuplicateAgent, {}, {}); }

StoreError StoreError::constraint_violation(std::string engine_message) {
  return StoreError(Kind::ConstraintViolation, std::move(engine_message), {});
}

StoreError StoreError::not_found() { return StoreError(Kind::NotFound, {}, {}); }

StoreError StoreError::sqlite(SqliteFailure failure) {
  return StoreError(Kind::Sqlite, {}, std::move(failure));
}

StoreError StoreError::domain(std::string message) {
  return StoreError(Kind::Domain, std::move(message), {});
}

namespace {

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[c & 0xf]);
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += escape_debug_text(text);
  out += '"';
  return out;
}

}  // namespace

std::string escape_debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = tarnex_base::text::decode_utf8(text, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          append_hex_escape(out, c);
        } else {
          tarnex_base::text::append_utf8(out, c);
        }
    }
  }
  return out;
}

std::string StoreError::debug() const {
  switch (kind_) {
    case Kind::DuplicateAgent: return "DuplicateAgent";
    case Kind::ConstraintViolation: return "ConstraintViolation(" + quoted(text_) + ")";
    case Kind::NotFound: return "NotFound";
    case Kind::Sqlite:
      return "Sqlite(code=" + std::to_string(failure_.code) +
             ", extended_code=" + std::to_string(failure_.extended_code) +
             ", message=" + quoted(failure_.message) + ")";
    case Kind::Domain: return "Domain(" + quoted(text_) + ")";
  }
  return {};
}

StoreError from_agent_error(const tarnex_domain::agent::AgentError& error) {
  return StoreError::domain(error.message());
}

StoreError from_job_error(const tarnex_domain::job::JobError& error) {
  return StoreError::domain(error.message());
}

}  // namespace tarnex_store
