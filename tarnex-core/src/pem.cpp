#include "tarnex/core/pem.h"

#include <openssl/evp.h>

#include <optional>

#include "tarnex/base/text.h"

namespace tarnex_core::pem {
namespace {

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> boundary_label(std::string_view line, std::string_view kind) {
  const std::string prefix = "-----" + std::string(kind) + " ";
  if (line.size() < prefix.size() + 5 || !line.starts_with(prefix) || !line.ends_with("-----")) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - 5);
}

tarnex::Result<std::string, std::string> decode_base64(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
  }
  if (compact.size() % 4 != 0) return tarnex::Err(std::string("bad base64 length"));
  std::string out(compact.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  if (n < 0) return tarnex::Err(std::string("bad base64 data"));
  // The decoder counts the padding as zero bytes of output.
  std::size_t padding = 0;
  if (compact.ends_with("==")) padding = 2;
  else if (compact.ends_with("=")) padding = 1;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

tarnex::Result<void, std::string> read_sections(std::string_view content,
                                                const std::function<Scan(Section&)>& on_section) {
  const std::vector<std::string_view> lines = tarnex_base::text::split_lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto label = boundary_label(strip_cr(lines[i]), "BEGIN");
    if (!label) continue;
    Section section{std::string(*label), {}, false};
    std::string body;
    bool ended = false;
    for (++i; i < lines.size(); ++i) {
      const std::string_view line = strip_cr(lines[i]);
      if (const auto end = boundary_label(line, "END")) {
        if (*end != section.label) {
          return tarnex::Err("section " + section.label + " ends with END " + std::string(*end));
        }
        ended = true;
        break;
      }
      if (body.empty() && line.find(':') != std::string_view::npos) {
        section.has_headers = true;
        continue;
      }
      body.append(line);
    }
    if (!ended) return tarnex::Err("section " + section.label + " has no end line");
    if (!section.has_headers) {
      auto der = decode_base64(body);
      if (!der) return tarnex::Err("section " + section.label + ": " + der.error());
      section.der = std::move(*der);
    }
    if (on_section(section) == Scan::Stop) return {};
  }
  return {};
}

tarnex::Result<std::vector<std::string>, std::string> certificates(std::string_view content) {
  std::vector<std::string> chain;
  TARNEX_TRY(read_sections(content, [&](Section& section) {
    if (section.label == "CERTIFICATE" && !section.has_headers) chain.push_back(std::move(section.der));
    return Scan::Continue;
  }));
  return chain;
}

}  // namespace tarnex_core::pem
