#pragma once

// `LaunchError`: why a queued run could not start. Its text becomes the failed run's error (and
// the automation's pause reason where the chat it messages is gone), so each text is written
// once, here.

#include <optional>
#include <string>

#include "engine/automations/host/run_chat_error.h"
#include "engine/automations/host/store_fault.h"

namespace rovedizi::automations {

struct LaunchError {
  enum class Case {
    ProjectMissing,  // the automation's project is not on this device
    BaseNotACommit,  // the worktree's base names no commit
    ChatGone,        // the chat the automation messages is archived or gone
    Store,           // the run could not be written; the store's failure in `fault`
    Chat,            // the run's chat could not be opened or messaged; why in `chat`
  };
  Case which;
  std::optional<StoreFault> fault;
  std::optional<RunChatError> chat;

  static LaunchError of(Case which) { return {which, std::nullopt, std::nullopt}; }
  static LaunchError store(StoreFault fault) {
    return {Case::Store, std::move(fault), std::nullopt};
  }
  static LaunchError of_chat(RunChatError error) {
    return {Case::Chat, std::nullopt, std::move(error)};
  }
};

// "The project is missing on this device", "The run's base commit is not a commit", "The chat
// this automation messages is archived or gone", or the store's or the chat's own text.
std::string to_string(const LaunchError& error);

}  // namespace rovedizi::automations
