#pragma once

// The failure of a tool step: a message and the causes under it, in order, or a failed engine
// call kept whole with the wording its tool gives it, or a reference that names no one row. The
// agent reads the message (or the kept error's text) followed by ": " and each cause.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/engine/link_error.h"
#include "mcp/engine/reference_error.h"

namespace rovedizi::mcp::engine {

struct ToolError {
  std::string message;
  std::vector<std::string> causes;
  std::optional<LinkError> link;
  LinkWording wording = LinkWording::AsSent;
  std::optional<ReferenceError> reference;

  ToolError() = default;
  ToolError(std::string text) : message(std::move(text)) {}  // NOLINT: a plain text is an error
  ToolError(std::string text, std::string cause)
      : message(std::move(text)), causes{std::move(cause)} {}
  ToolError(const char* text) : message(text) {}  // NOLINT
  // NOLINTNEXTLINE: a failed engine call is a tool's error as it stands
  ToolError(LinkError error, LinkWording worded = LinkWording::AsSent)
      : link(std::move(error)), wording(worded) {}
  ToolError(ReferenceError error) : reference(std::move(error)) {}  // NOLINT: as it stands
  // `text` with the failed call as its cause.
  ToolError(std::string text, const LinkError& cause)
      : message(std::move(text)), causes{to_string(cause)} {}

  std::string text() const {
    std::string out = link        ? to_string(*link, wording)
                      : reference ? to_string(*reference)
                                  : message;
    for (const auto& cause : causes) out += ": " + cause;
    return out;
  }
};

}  // namespace rovedizi::mcp::engine
