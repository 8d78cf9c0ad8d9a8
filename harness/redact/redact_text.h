#pragma once

// The token-by-token redactor for agent sign-in output and account errors. It understands
// header and key/value syntax, quoted values, URLs, token-like strings and one-time codes and
// replaces secrets with "[redacted]" and codes with "[code]". Pure; any thread.

#include <string>
#include <string_view>

namespace rovedizi::harness::redact {

// `text` without terminal escape sequences and with its secrets masked.
std::string redact_text(std::string_view text);

// True for JSON-web-token-like strings, keys with a known credential prefix, and long
// base64-like runs of letters and digits.
bool is_secret_like(std::string_view text);

// True for one-time codes: dash-separated groups of at least 4 digits or capitals, at least
// two groups, with at least one digit.
bool is_code(std::string_view text);

}  // namespace rovedizi::harness::redact
