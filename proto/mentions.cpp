/*
 * Turns text into the label and path parts of markdown links and reads labels back. Escaping runs
 * one single-character replacement four times over the whole text, while unescape_link_label makes
 * a single strict pass and gives no value at the first malformed spot. Both path encoders end in
 * percent_encode_path_keeping.
 */
#include "proto/mentions.h"

#include "proto/unicode.h"
#include "util/percent_encode.h"

namespace rovedizi::proto::mentions {

std::string replace_char(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_link_label(std::string_view text) {
  // Backslashes first, so that the escapes added next are not doubled.
  std::string out = replace_char(text, '\\', "\\\\");
  out = replace_char(out, '[', "\\[");
  out = replace_char(out, ']', "\\]");
  return replace_char(out, '`', "\\`");
}

std::optional<std::string> unescape_link_label(std::string_view label) {
  if (label.empty()) return std::nullopt;
  std::string out;
  out.reserve(label.size());
  std::size_t i = 0;
  while (i < label.size()) {
    char c = label[i];
    if (c == '\\') {
      // A backslash at the very end escapes nothing; this test also keeps label[i + 1] in range.
      if (i + 1 >= label.size()) return std::nullopt;
      char next = label[i + 1];
      if (next != '[' && next != '\\' && next != ']' && next != '`') return std::nullopt;
      out += next;
      i += 2;
      continue;
    }
    if (c == '[' || c == ']' || c == '`') return std::nullopt;
    // is_control needs a whole code point, not one byte, and i then advances by the decoded
    // length.
    auto d = unicode::decode_at(label, i);
    if (unicode::is_control(d.code_point)) return std::nullopt;
    out.append(label.substr(i, d.length));
    i += d.length;
  }
  return out;
}

std::string percent_encode_path_keeping(std::string_view path, std::string_view also_kept) {
  return util::percent_encode_keeping(path, "/" + std::string(also_kept));
}

std::string percent_encode_path(std::string_view path) {
  return percent_encode_path_keeping(path, {});
}

std::string unescape_backticks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Looser than unescape_link_label: any other backslash is copied as it stands, so two
    // backslashes and a backtick become one backslash and a backtick.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '`') {
      out += '`';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace rovedizi::proto::mentions
