#include "mcp/engine/tool_error.h"

#include "util/overloaded.h"

namespace rovedizi::mcp::engine {

namespace {

std::string head_of(const ToolError& error) {
  return std::visit(util::Overloaded{
                        [&](std::monostate) { return error.message; },
                        [&](const EngineLinkError& link) { return to_string(link, error.wording); },
                        [](const ReferenceError& reference) { return to_string(reference); },
                        [](const SnapshotError& snapshot) { return to_string(snapshot); },
                        [](const util::JsonError& json) { return json.message; },
                        [](const util::KeptError& lower) { return lower.display(); },
                    },
                    error.kept);
}

std::string text_of(const ToolError::Cause& cause) {
  return std::visit(util::Overloaded{
                        [](const std::string& words) { return words; },
                        [](const util::KeptError& lower) { return lower.display(); },
                        [](const util::JsonError& json) { return json.message; },
                        [](const std::error_code& code) { return code.message(); },
                    },
                    cause);
}

}  // namespace

std::string ToolError::text() const {
  return to_string(*this);
}

std::string to_string(const ToolError& error) {
  std::string out = head_of(error);
  for (const auto& cause : error.causes) out += ": " + text_of(cause);
  return out;
}

}  // namespace rovedizi::mcp::engine
