/*
 * Writes error values as text by plain concatenation. Nested values arrive already formatted, and
 * the pretty style indents them as a block, so depth builds up from the inside out.
 */
#include "engine/error/debug_text.h"

#include <cstdio>
#include <vector>

namespace rovedizi::engine {
namespace {

// Indents every line, so a nested pretty value shifts right as a whole and gains four spaces per
// level.
std::string indent(std::string_view text) {
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields,
                         DebugStyle style) {
  std::string out(name);
  if (style == DebugStyle::Compact) {
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ", ";
      out += fields[i].name;
      out += ": ";
      out += fields[i].value;
    }
    out += " }";
    return out;
  }
  out += " {\n";
  for (const auto& field : fields) {
    // A multi-line value is indented together with its field name, which keeps its closing brace
    // aligned under the name.
    out += indent(std::string(field.name) + ": " + field.value);
    out += ",\n";
  }
  out += "}";
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters.
  // UTF-8 text goes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_tuple(std::string_view name, std::string_view payload, DebugStyle style) {
  std::string out(name);
  if (style == DebugStyle::Compact) {
    out += '(';
    out += payload;
    out += ')';
    return out;
  }
  // Pretty `Token` with payload `SignedOut` gives `Token(`, then `SignedOut,` indented by four
  // spaces, then `)`.
  out += "(\n";
  out += indent(payload);
  out += ",\n)";
  return out;
}

std::string debug_io(const std::error_code& error, DebugStyle style) {
  const auto& category = error.category();
  // Operating-system codes can carry either category, so both take the `Os` form. Elsewhere the
  // number means little without its category, which is therefore printed too.
  if (category == std::system_category() || category == std::generic_category()) {
    return debug_struct(
        "Os", {{"code", std::to_string(error.value())}, {"message", debug_quoted(error.message())}},
        style);
  }
  return debug_struct("Custom",
                      {{"category", debug_quoted(category.name())},
                       {"code", std::to_string(error.value())},
                       {"message", debug_quoted(error.message())}},
                      style);
}

}  // namespace rovedizi::engine
