#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/protocol/message.h"

namespace tarnex_protocol {

class ProtocolError {
 public:
  enum class Kind { Json, VersionMismatch };

  // The JSON reader's or writer's message, with its position when it has one.
  static ProtocolError Json(std::string text);
  static ProtocolError VersionMismatch(std::uint16_t expected, std::uint16_t actual);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint16_t expected() const { return expected_; }
  std::uint16_t actual() const { return actual_; }

  // "protocol json error: {}" or "protocol version mismatch: expected {}, actual {}".
  std::string message() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  ProtocolError(Kind kind, std::string text, std::uint16_t expected, std::uint16_t actual)
      : kind_(kind), text_(std::move(text)), expected_(expected), actual_(actual) {}

  Kind kind_;
  std::string text_;
  std::uint16_t expected_ = 0;
  std::uint16_t actual_ = 0;
};

// The compact JSON text of one message. Refuses any version but PROTOCOL_VERSION before
// writing anything; otherwise never fails (malformed UTF-8 in a text is written as U+FFFD).
tarnex::Result<std::string, ProtocolError> encode_message(const WireMessage& message);
// The same text written into `out`, replacing its content; a sender that keeps one buffer
// avoids an allocation per message.
tarnex::Result<void, ProtocolError> encode_message_into(const WireMessage& message, std::string& out);

// Reads the whole text of one frame. Any fault of the text wins over a version mismatch,
// which is checked only once the message was read in full. Text that is not valid UTF-8 is
// refused.
tarnex::Result<WireMessage, ProtocolError> decode_message(std::string_view text);

}  // namespace tarnex_protocol
