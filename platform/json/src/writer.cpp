#include "tarnex/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "float_format.h"
#include "plain_word.h"
#include "tarnex/base/text.h"

namespace tarnex_json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

using detail::plain_word;

bool needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
  }
}

std::vector<const Value::Member*> ordered(const Value::Object& members, KeyOrder order) {
  std::vector<const Value::Member*> list;
  list.reserve(members.size());
  for (const auto& m : members) list.push_back(&m);
  if (order == KeyOrder::SortedByBytes) {
    // std::string compares by char, which is signed here; keys sort by unsigned bytes.
    std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
      return std::lexicographical_compare(
          a->first.begin(), a->first.end(), b->first.begin(), b->first.end(),
          [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
  }
  return list;
}

void write_pretty_to(std::string& out, const Value& v, KeyOrder order, std::size_t indent) {
  auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  if (const auto* items = v.as_array()) {
    if (items->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out += ',';
      newline(indent + 1);
      write_pretty_to(out, (*items)[i], order, indent + 1);
    }
    newline(indent);
    out += ']';
    return;
  }
  if (const auto* members = v.as_object()) {
    if (members->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto* m : ordered(*members, order)) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      append_string(out, m->first);
      out += ": ";
      write_pretty_to(out, m->second, order, indent + 1);
    }
    newline(indent);
    out += '}';
    return;
  }
  Writer(out).value(v, order);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (plain_word(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_care(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = tarnex_base::text::utf8_sequence_length(text, i);
      if (len > 0) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += "\xEF\xBF\xBD";  // U+FFFD for the malformed byte
      ++i;
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    append_escape(out, c);
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

std::size_t string_size(std::string_view text) {
  std::size_t size = 2;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_care(c)) {
      ++size;
      ++i;
    } else if (c >= 0x80) {
      const std::size_t len = tarnex_base::text::utf8_sequence_length(text, i);
      // A malformed byte becomes the three bytes of U+FFFD.
      size += len > 0 ? len : 3;
      i += len > 0 ? len : 1;
    } else {
      const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
      size += short_escape ? 2 : 6;
      ++i;
    }
  }
  return size;
}

void Writer::u64(std::uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::i64(std::int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::f64(double d) {
  if (!std::isfinite(d)) {
    null();
    return;
  }
  detail::append_float(out_, d, detail::FloatLayout::ExponentWhenFar);
}

void Writer::value(const Value& v, KeyOrder order) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); return;
    case Value::Kind::Bool: boolean(*v.as_bool()); return;
    case Value::Kind::UInt: u64(*v.as_u64()); return;
    case Value::Kind::Int: i64(*v.as_i64()); return;
    case Value::Kind::Float: f64(*v.as_double()); return;
    case Value::Kind::String: string(*v.as_string()); return;
    case Value::Kind::Array: {
      begin_array();
      bool first = true;
      for (const auto& item : *v.as_array()) {
        if (!first) comma();
        first = false;
        value(item, order);
      }
      end_array();
      return;
    }
    case Value::Kind::Object: {
      begin_object();
      bool first = true;
      for (const auto* m : ordered(*v.as_object(), order)) {
        if (!first) comma();
        first = false;
        key(m->first);
        value(m->second, order);
      }
      end_object();
      return;
    }
  }
}

std::string write_compact(const Value& v, KeyOrder order) {
  std::string out;
  Writer(out).value(v, order);
  return out;
}

std::string write_pretty(const Value& v, KeyOrder order) {
  std::string out;
  write_pretty_to(out, v, order, 0);
  return out;
}

}  // namespace tarnex_json
