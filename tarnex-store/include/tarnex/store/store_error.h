#pragma once

#include <string>
#include <string_view>

#include "tarnex/domain/agent.h"
#include "tarnex/domain/job.h"

namespace tarnex_store {

// The engine's own description of a failure: primary result code, extended code and message.
// Failures found by our driver layer (a column of the wrong type, a NUL in the path) use the
// fitting engine code and a message of our own.
struct SqliteFailure {
  int code = 0;
  int extended_code = 0;
  std::string message;

  friend bool operator==(const SqliteFailure&, const SqliteFailure&) = default;
};

// The error of every store operation. It has no message of its own: callers show debug()
// after "store error: ".
class StoreError {
 public:
  enum class Kind {
    DuplicateAgent,
    ConstraintViolation,
    NotFound,
    Sqlite,
    Domain,
  };

  static StoreError duplicate_agent();
  static StoreError constraint_violation(std::string engine_message);
  static StoreError not_found();
  static StoreError sqlite(SqliteFailure failure);
  static StoreError domain(std::string message);

  Kind kind() const { return kind_; }
  // The engine's message (ConstraintViolation) or the domain message (Domain); empty otherwise.
  const std::string& text() const { return text_; }
  // Meaningful for Sqlite only.
  const SqliteFailure& sqlite_failure() const { return failure_; }

  // The variant name, followed for a variant with data by that data in parentheses, a text in
  // double quotes with quotes, backslashes and control characters escaped. Sqlite shows
  // code=, extended_code= and message=.
  std::string debug() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, std::string text, SqliteFailure failure)
      : kind_(kind), text_(std::move(text)), failure_(std::move(failure)) {}

  Kind kind_;
  std::string text_;
  SqliteFailure failure_;
};

// Escapes a text for the debug form: \" \\ \n \r \t \0, any other control character
// (C0, DEL, C1) as \u{hex}, malformed UTF-8 as U+FFFD. Everything else is kept.
std::string escape_debug_text(std::string_view text);

// Domain refusals become Domain with the error's display text.
StoreError from_agent_error(const tarnex_domain::agent::AgentError& error);
StoreError from_job_error(const tarnex_domain::job::JobError& error);

}  // namespace tarnex_store
