/*
 * Words a RunChatError, adding the detail only for an unknown agent.
 */
#include "engine/automations/host/run_chat_error.h"

namespace rovedizi::automations {

std::string to_string(const RunChatError& error) {
  using Case = RunChatError::Case;
  switch (error.which) {
    case Case::Unavailable:
      return "automation runs are not available";
    case Case::UnknownAgent:
      return "Unknown agent " + error.detail;
    case Case::ChatGone:
      return "The chat is gone";
    case Case::NoFolder:
      return "The chat has no folder";
    case Case::Failed:
      break;
  }
  // A Failed error without a cause still needs a text, hence the fixed phrase.
  return error.cause ? error.cause->display() : "the run's chat failed";
}

}  // namespace rovedizi::automations
