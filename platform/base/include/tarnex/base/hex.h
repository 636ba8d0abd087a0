#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnex_base::hex {

// Lower-case hexadecimal text of the bytes.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Decodes hex text in either case; nothing is trimmed and no "0x" is accepted. Empty when the
// length is odd or a character is not a hex digit.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Decodes exactly out.size() bytes' worth of hex text (either case) straight into `out`, so
// that a secret never passes through a heap copy. False when the length differs or a character
// is not a hex digit; `out` may then hold part of the bytes.
bool decode_into(std::string_view text, std::span<std::uint8_t> out);

bool is_hex_digit(char c);

// Decodes every "%XY" escape of the text (two hex digits in either case) into its byte and keeps
// every other byte as it is; the result may be any bytes, valid UTF-8 or not. None when a '%' is
// not followed by two hex digits: a malformed escape is refused, never passed on as text.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tarnex_base::hex
