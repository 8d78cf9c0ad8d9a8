#pragma once

// The failure of a tool step: a message and the causes under it, in order, or a lower error kept
// whole as the failure itself: a failed engine call with the wording its tool gives it, a
// reference that names no one row, a Watch snapshot that could not be had, a JSON reader's
// refusal, or another part's error (a `util::KeptError`). A cause is the tool's own words or a
// lower error kept as its value the same way. The agent reads the message (or the kept error's
// text) followed by ": " and each cause, each error shown by its own type.

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/engine/link_error.h"
#include "mcp/engine/reference_error.h"
#include "mcp/engine/snapshot_error.h"
#include "util/json_error.h"
#include "util/kept_error.h"

namespace rovedizi::mcp::engine {

struct ToolError {
  // An error of a lower part kept whole; none for a tool's own message.
  using Kept = std::variant<std::monostate, EngineLinkError, ReferenceError, SnapshotError,
                            util::JsonError, util::KeptError>;
  // What stands under the message: the tool's own words, another part's error, a JSON reader's
  // refusal or an operating-system error.
  using Cause = std::variant<std::string, util::KeptError, util::JsonError, std::error_code>;

  std::string message;
  std::vector<Cause> causes;
  Kept kept;
  LinkWording wording = LinkWording::AsSent;

  ToolError() = default;
  ToolError(std::string text) : message(std::move(text)) {}  // NOLINT: a plain text is an error
  ToolError(const char* text) : message(text) {}             // NOLINT
  ToolError(std::string text, Cause cause) : message(std::move(text)), causes{std::move(cause)} {}
  // `text` with the failed call as its cause.
  ToolError(std::string text, const EngineLinkError& cause)
      : message(std::move(text)), causes{util::KeptError(cause)} {}
  // NOLINTNEXTLINE: a failed engine call is a tool's error as it stands
  ToolError(EngineLinkError error, LinkWording worded = LinkWording::AsSent)
      : kept(std::move(error)), wording(worded) {}
  ToolError(ReferenceError error) : kept(std::move(error)) {}   // NOLINT: as it stands
  ToolError(SnapshotError error) : kept(std::move(error)) {}    // NOLINT: as it stands
  ToolError(util::JsonError error) : kept(std::move(error)) {}  // NOLINT: as it stands
  ToolError(util::KeptError error) : kept(std::move(error)) {}  // NOLINT: as it stands

  // The kept error of type E, or none.
  template <class E>
  const E* kept_if() const {
    return std::get_if<E>(&kept);
  }

  // to_string(*this).
  std::string text() const;
};

// The text the agent reads.
std::string to_string(const ToolError& error);

}  // namespace rovedizi::mcp::engine
