#include "float_format.h"

#include <charconv>
#include <cstddef>
#include <string_view>

namespace tarnex_json::detail {

void append_float(std::string& out, double d, FloatLayout layout) {
  // std::to_chars gives the shortest round-trip digits as "-d.ddde+XX"; take the sign, the
  // digits and the exponent apart and lay them out again.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  const long length = static_cast<long>(digits.size());
  const long point = exponent + 1;  // digits before the decimal point
  const bool plain = layout == FloatLayout::PlainDecimal || (point > -5 && point <= 16);
  if (!plain) {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

}  // namespace tarnex_json::detail
