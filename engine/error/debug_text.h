#pragma once

// The debug form of error values, the one the logs show for an error logged as a debug field:
// a case name, and for a case with a payload the payload's debug form in parentheses, e.g.
// `Token(SignedOut)` or `Other("no \"such\" thing")`. The pretty form puts the payload on its
// own line, indented by four spaces and followed by a comma, and the closing parenthesis on the
// next line.

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rovedizi::engine {

enum class DebugStyle { Compact, Pretty };

// `text` in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

// `name(payload)`; `payload` is already written in the same style.
std::string debug_tuple(std::string_view name, std::string_view payload, DebugStyle style);

struct DebugField {
  std::string_view name;
  std::string value;  // already in debug form
};

// `name { a: 1, b: "x" }`, or one field per indented line in the pretty form.
std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields,
                         DebugStyle style);

// An operating-system error: `Os { code: 2, message: "No such file or directory" }`, or
// `Custom { category: "...", code: n, message: "..." }` for errors of other categories.
std::string debug_io(const std::error_code& error, DebugStyle style);

}  // namespace rovedizi::engine
