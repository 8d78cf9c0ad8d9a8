#pragma once

// The failure of a tool step: a message and the causes under it, in order, or a failed engine
// call kept whole with the wording its tool gives it, a reference that names no one row, or a
// Watch snapshot that could not be had. The agent reads the message (or the kept error's text)
// followed by ": " and each cause.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/engine/link_error.h"
#include "mcp/engine/reference_error.h"
#include "mcp/engine/snapshot_error.h"

namespace rovedizi::mcp::engine {

struct ToolError {
  // An error of a lower part kept whole; none for a tool's own message.
  using Kept = std::variant<std::monostate, LinkError, ReferenceError, SnapshotError>;

  std::string message;
  std::vector<std::string> causes;
  Kept kept;
  LinkWording wording = LinkWording::AsSent;

  ToolError() = default;
  ToolError(std::string text) : message(std::move(text)) {}  // NOLINT: a plain text is an error
  ToolError(std::string text, std::string cause)
      : message(std::move(text)), causes{std::move(cause)} {}
  ToolError(const char* text) : message(text) {}  // NOLINT
  // NOLINTNEXTLINE: a failed engine call is a tool's error as it stands
  ToolError(LinkError error, LinkWording worded = LinkWording::AsSent)
      : kept(std::move(error)), wording(worded) {}
  ToolError(ReferenceError error) : kept(std::move(error)) {}  // NOLINT: as it stands
  ToolError(SnapshotError error) : kept(std::move(error)) {}   // NOLINT: as it stands
  // `text` with the failed call as its cause.
  ToolError(std::string text, const LinkError& cause)
      : message(std::move(text)), causes{to_string(cause)} {}

  // The kept error of type E, or none.
  template <class E>
  const E* kept_if() const {
    return std::get_if<E>(&kept);
  }

  std::string text() const {
    std::string out = message;
    if (const auto* link = kept_if<LinkError>()) out = to_string(*link, wording);
    if (const auto* reference = kept_if<ReferenceError>()) out = to_string(*reference);
    if (const auto* snapshot = kept_if<SnapshotError>()) out = to_string(*snapshot);
    for (const auto& cause : causes) out += ": " + cause;
    return out;
  }
};

}  // namespace rovedizi::mcp::engine
