#pragma once

// The failure of a tool step: a message and the causes under it, in order. The agent reads
// it as the message followed by ": " and each cause.

#include <string>
#include <utility>
#include <vector>

namespace rovedizi::mcp::engine {

struct ToolError {
  std::string message;
  std::vector<std::string> causes;

  ToolError() = default;
  ToolError(std::string text) : message(std::move(text)) {}  // NOLINT: a plain text is an error
  ToolError(std::string text, std::string cause)
      : message(std::move(text)), causes{std::move(cause)} {}
  ToolError(const char* text) : message(text) {}  // NOLINT

  std::string text() const {
    std::string out = message;
    for (const auto& cause : causes) out += ": " + cause;
    return out;
  }
};

}  // namespace rovedizi::mcp::engine
