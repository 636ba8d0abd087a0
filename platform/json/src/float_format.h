#pragma once

#include <string>

namespace tarnex_json::detail {

enum class FloatLayout {
  // Always plain decimal, padded with zeros as far as it takes (1e20 ->
  // "100000000000000000000.0"): the form in which reading faults show a number.
  PlainDecimal,
  // Plain decimal while the decimal point stays within 16 digits of the shortest digits
  // (1.0, 12.34, 0.001234, 10000000000000000.0), exponent form beyond (1e-7, 1.5e300): the
  // form in which the writer emits a number.
  ExponentWhenFar,
};

// Appends the shortest digits that read back as `d` (which must be finite), laid out as
// `layout` says. A text without an exponent always shows a decimal point (1.0, -0.0).
void append_float(std::string& out, double d, FloatLayout layout);

}  // namespace tarnex_json::detail
