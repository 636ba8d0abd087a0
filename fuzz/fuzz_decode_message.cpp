// Feeds arbitrary bytes to the message decoder. Besides the sanitizers' checks, every fault
// must carry its place, and every text that decodes must survive a round trip: writing the
// message and reading it back gives the same message, and writing that again gives the same
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnex/protocol/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tarnex_protocol::decode_message(text);
  if (!decoded) {
    // Every fault of the text carries the place where the reader stood.
    const auto& error = decoded.error();
    if (error.kind() == tarnex_protocol::ProtocolError::Kind::Json &&
        error.text().find(" at line ") == std::string::npos) {
      std::abort();
    }
    return 0;
  }
  auto encoded = tarnex_protocol::encode_message(*decoded);
  if (!encoded) std::abort();
  auto again = tarnex_protocol::decode_message(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  auto re_encoded = tarnex_protocol::encode_message(*again);
  if (!re_encoded || *re_encoded != *encoded) std::abort();
  return 0;
}
