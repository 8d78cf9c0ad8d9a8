#pragma once

// Percent-encoding of one URL component (a path segment or a query value). Pure and
// thread-safe.

#include <string>
#include <string_view>

namespace rovedizi::util {

// Keeps A-Z, a-z, 0-9 and "-._~"; every other byte as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace rovedizi::util
