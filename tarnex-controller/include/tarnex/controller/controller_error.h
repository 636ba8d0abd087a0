#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "tarnex/protocol/codec.h"
#include "tarnex/store/store_error.h"

namespace tarnex_controller {

// The error of every controller operation, shown only through message().
class ControllerError {
 public:
  enum class Kind {
    Io,
    Store,
    Protocol,
    Json,
    Tls,
  };

  static ControllerError io(std::error_code code);
  // A local check's failure that this system detects itself, shown by the given text alone.
  static ControllerError io(std::string text);
  static ControllerError store(tarnex_store::StoreError error);
  static ControllerError protocol(tarnex_protocol::ProtocolError error);
  static ControllerError json(std::string text);
  static ControllerError tls(std::string text);

  Kind kind() const { return kind_; }
  std::error_code io_code() const { return code_; }
  // The text of Json and Tls, and of an Io error made from a text.
  const std::string& text() const { return text_; }
  const std::optional<tarnex_store::StoreError>& store_error() const { return store_; }
  const std::optional<tarnex_protocol::ProtocolError>& protocol_error() const { return protocol_; }

  std::string message() const;

 private:
  explicit ControllerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::error_code code_;
  std::string text_;
  std::optional<tarnex_store::StoreError> store_;
  std::optional<tarnex_protocol::ProtocolError> protocol_;
};

}  // namespace tarnex_controller
