#include "tarnex/protocol/codec.h"

#include "tarnex/json/record.h"

namespace tarnex_protocol {

ProtocolError ProtocolError::Json(std::string text) {
  return ProtocolError(Kind::Json, std::move(text), 0, 0);
}

ProtocolError ProtocolError::VersionMismatch(std::uint16_t expected, std::uint16_t actual) {
  return ProtocolError(Kind::VersionMismatch, {}, expected, actual);
}

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::Json:
      return "protocol json error: " + text_;
    case Kind::VersionMismatch:
      return "protocol version mismatch: expected " + std::to_string(expected_) + ", actual " +
             std::to_string(actual_);
  }
  return {};
}

std::string_view WirePayload::tag() const {
  return tarnex_json::AdjacentEnumTraits<WirePayload>::tags[value.index()];
}

tarnex::Result<std::string, ProtocolError> encode_message(const WireMessage& message) {
  std::string out;
  TARNEX_TRY(encode_message_into(message, out));
  return out;
}

tarnex::Result<void, ProtocolError> encode_message_into(const WireMessage& message, std::string& out) {
  if (message.protocol_version != PROTOCOL_VERSION) {
    return tarnex::Err(ProtocolError::VersionMismatch(PROTOCOL_VERSION, message.protocol_version));
  }
  out.clear();
  tarnex_json::Writer writer(out);
  tarnex_json::write_into(writer, message);
  return {};
}

tarnex::Result<WireMessage, ProtocolError> decode_message(std::string_view text) {
  WireMessage message = TARNEX_TRY_MAP(tarnex_json::from_text<WireMessage>(text),
                                       [](const auto& error) { return ProtocolError::Json(error.display()); });
  if (message.protocol_version != PROTOCOL_VERSION) {
    return tarnex::Err(ProtocolError::VersionMismatch(PROTOCOL_VERSION, message.protocol_version));
  }
  return message;
}

}  // namespace tarnex_protocol
