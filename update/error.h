// The self-updater's error: a message with the chain of causes below it, outer message first.
// People see the whole chain joined by ": ".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rovedizi::update {

struct UpdateError {
  std::vector<std::string> chain;  // outer message first, never empty

  explicit UpdateError(std::string message) { chain.push_back(std::move(message)); }
  UpdateError(std::string message, std::string cause) {
    chain.push_back(std::move(message));
    chain.push_back(std::move(cause));
  }
  // This error as the cause of a new outer message.
  UpdateError wrapped(std::string outer) const {
    UpdateError out(std::move(outer));
    out.chain.insert(out.chain.end(), chain.begin(), chain.end());
    return out;
  }
  const std::string& message() const { return chain.front(); }
  std::string text() const {
    std::string out;
    for (const auto& part : chain) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    return out;
  }
};

// The text an update error is shown by: its chain, outer message first.
inline std::string to_string(const UpdateError& error) {
  return error.text();
}

}  // namespace rovedizi::update
