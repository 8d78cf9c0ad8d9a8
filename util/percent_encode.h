#pragma once

// Percent-encoding of one URL component (a path segment or a query value) and the form
// encoding of a field. Pure and thread-safe.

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

}  // namespace rovedizi::util
