#pragma once

// `RunChatError`: why the engine could not open, message or clean up a run's chat for the
// automation host. A failure of another part of the engine (the registry, the chat's queue, a
// worktree, the run store) is kept whole as that part's own error; the texts are written in one
// place.

#include <optional>
#include <string>

#include "engine/error/kept_error.h"

namespace rovedizi::automations {

struct RunChatError {
  enum class Case {
    Unavailable,   // the chats or the registry are not running (or the host is gone)
    UnknownAgent,  // the agent family's word, in `detail`, names no agent
    ChatGone,      // the chat to message is not in the registry
    NoFolder,      // neither the chat nor its project has a folder to run in
    Failed,        // another part failed; its own error in `cause`
  };
  Case which;
  std::string detail;
  std::optional<engine::KeptError> cause;

  static RunChatError of(Case which, std::string detail = {}) {
    return {which, std::move(detail), std::nullopt};
  }
  template <engine::ShownError E>
  static RunChatError failed(E error) {
    return {Case::Failed, {}, engine::KeptError(std::move(error))};
  }
};

// "automation runs are not available", "Unknown agent " + the word, "The chat is gone", "The
// chat has no folder", or the failing part's own text.
std::string to_string(const RunChatError& error);

}  // namespace rovedizi::automations
