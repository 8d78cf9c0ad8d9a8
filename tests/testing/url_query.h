#pragma once

// The raw value of a URL's query parameter, as the tests read the links the engine hands out.

#include <regex>
#include <string>

namespace rovedizi::tests {

// The text after "?name=" or "&name=" up to the next "&", as it stands in the URL (not decoded);
// empty when the URL has no such parameter.
inline std::string query_value(const std::string& url, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(url, match, std::regex("[?&]" + name + "=([^&]*)"))) return {};
  return match[1].str();
}

}  // namespace rovedizi::tests
