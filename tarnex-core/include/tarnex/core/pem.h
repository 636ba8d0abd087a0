#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"

// PEM text as both sides read it: the controller its certificate chain and private key, the
// agent its CA file. Errors are plain texts that each caller wraps in its own message.
namespace tarnex_core::pem {

struct Section {
  std::string label;
  // The decoded body; left empty for a section with header lines.
  std::string der;
  // A legacy encrypted key carries "Proc-Type:" style header lines before its data. Nobody
  // here can use such a body, so it is not decoded.
  bool has_headers = false;
};

enum class Scan { Continue, Stop };

// Hands each section to `on_section` in file order until it answers Stop. Text outside
// sections is ignored, as PEM readers do. A section without its end line, with the end line of
// another label, or with bad base64 fails with a text such as "section CERTIFICATE has no end
// line"; sections after the one `on_section` stopped at are not read.
tarnex::Result<void, std::string> read_sections(std::string_view content,
                                                const std::function<Scan(Section&)>& on_section);

// Every "CERTIFICATE" section without header lines, as DER, in file order; other sections are
// skipped. The first malformed section fails the whole read.
tarnex::Result<std::vector<std::string>, std::string> certificates(std::string_view content);

}  // namespace tarnex_core::pem
