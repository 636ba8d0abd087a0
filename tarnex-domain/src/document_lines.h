#pragma once

#include <tarnex/base/text.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnex_domain::detail {

// One document line after the comment cut: the untrimmed rest, its count of leading
// U+0020 characters and its Unicode-trimmed text.
struct DocumentLine {
  std::string_view raw;
  std::size_t indent = 0;
  std::string_view text;
};

// Cuts at '\n', drops one '\r' ending a line, cuts each line from its first '#', and
// skips lines that are blank after the cut.
inline std::vector<DocumentLine> document_lines(std::string_view document) {
  std::vector<DocumentLine> lines;
  for (std::string_view line :
       tarnex_base::text::split_lines(document, tarnex_base::text::FinalCarriageReturn::Dropped)) {
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (tarnex_base::text::is_blank(line)) continue;
    std::size_t indent = line.find_first_not_of(' ');
    lines.push_back({line, indent, tarnex_base::text::trim_unicode(line)});
  }
  return lines;
}

// The value of "key: value" when the text begins with key immediately followed by a
// colon; the rest after the colon, trimmed.
inline std::optional<std::string_view> keyed_value(std::string_view text, std::string_view key) {
  if (text.size() <= key.size() || text.substr(0, key.size()) != key || text[key.size()] != ':') {
    return std::nullopt;
  }
  return tarnex_base::text::trim_unicode(text.substr(key.size() + 1));
}

// As keyed_value, but only a value that is not blank counts.
inline std::optional<std::string_view> keyed_nonblank_value(std::string_view text,
                                                            std::string_view key) {
  auto value = keyed_value(text, key);
  if (!value || tarnex_base::text::is_blank(*value)) return std::nullopt;
  return value;
}

// "kind::" and "kind:" both name the kind "kind".
inline std::string_view strip_trailing_colons(std::string_view text) {
  while (!text.empty() && text.back() == ':') text.remove_suffix(1);
  return text;
}

// Key before the first colon and value after it, both trimmed.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};

inline std::optional<KeyValue> split_first_colon(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return KeyValue{tarnex_base::text::trim_unicode(text.substr(0, colon)),
                  tarnex_base::text::trim_unicode(text.substr(colon + 1))};
}

}  // namespace tarnex_domain::detail
