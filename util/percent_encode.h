#pragma once

// Percent-encoding of one URL component (a path segment or a query value) and the form
// encoding of a field, and their decoders. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::util {

// Keeps A-Z, a-z, 0-9 and "-._~"; every other byte as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// percent_encode that also keeps the ASCII characters of `also_kept` (a path keeps "/", the
// browser's component encoding keeps "!*'()").
std::string percent_encode_keeping(std::string_view text, std::string_view also_kept);

// percent_encode for a path segment: a segment of dots only ("." or "..") has its dots encoded
// too, so it never names a relative path step.
std::string percent_encode_segment(std::string_view text);

// application/x-www-form-urlencoded: keeps A-Z, a-z, 0-9 and "*-._", a space as "+", every
// other byte as "%XX" (upper-case hex).
std::string form_encode(std::string_view text);

// Undoes percent_encode: "%XX" (hex of either case) is that byte and "+" stays "+"; nullopt where
// a "%" is not followed by two hex digits. The bytes are not checked as UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// Undoes form_encode: "+" is a space and "%XX" that byte; nullopt where a "%" is not followed by
// two hex digits. The bytes are not checked as UTF-8.
std::optional<std::string> form_decode(std::string_view text);

// form_decode as a browser reads a query it was handed: a "%" that does not begin two hex digits
// stays as it is, so it never fails. The bytes are not checked as UTF-8.
std::string form_decode_lenient(std::string_view text);

}  // namespace rovedizi::util
