#pragma once

// Percent-encoding of one URL component (a path segment or a query value). Pure and
// thread-safe.

#include <string>
#include <string_view>

namespace rovedizi::util {

// Keeps A-Z, a-z, 0-9 and "-._~"; every other byte as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// percent_encode for a path segment: a segment of dots only ("." or "..") has its dots encoded
// too, so it never names a relative path step.
std::string percent_encode_segment(std::string_view text);

}  // namespace rovedizi::util
