#include "tarnex/controller/controller_error.h"

namespace tarnex_controller {

ControllerError ControllerError::io(std::error_code code) {
  ControllerError error(Kind::Io);
  error.code_ = code;
  return error;
}

ControllerError ControllerError::io(std::string text) {
  ControllerError error(Kind::Io);
  error.text_ = std::move(text);
  return error;
}

ControllerError ControllerError::store(tarnex_store::StoreError inner) {
  ControllerError error(Kind::Store);
  error.store_ = std::move(inner);
  return error;
}

ControllerError ControllerError::protocol(tarnex_protocol::ProtocolError inner) {
  ControllerError error(Kind::Protocol);
  error.protocol_ = std::move(inner);
  return error;
}

ControllerError ControllerError::json(std::string text) {
  ControllerError error(Kind::Json);
  error.text_ = std::move(text);
  return error;
}

ControllerError ControllerError::tls(std::string text) {
  ControllerError error(Kind::Tls);
  error.text_ = std::move(text);
  return error;
}

std::string ControllerError::message() const {
  switch (kind_) {
    case Kind::Io: return code_ ? code_.message() : text_;
    case Kind::Store: return "store error: " + store_->debug();
    case Kind::Protocol: return protocol_->message();
    case Kind::Json: return "json error: " + text_;
    case Kind::Tls: return "tls error: " + text_;
  }
  return {};
}

}  // namespace tarnex_controller
