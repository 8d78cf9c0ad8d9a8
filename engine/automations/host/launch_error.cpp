/*
 * Turns a `LaunchError` into the text stored on the run: fixed sentences for three cases, the
 * carried error's own text for the store and chat cases, and a general sentence when that error is
 * absent.
 */
#include "engine/automations/host/launch_error.h"

namespace rovedizi::automations {

std::string to_string(const LaunchError& error) {
  using Case = LaunchError::Case;
  switch (error.which) {
    case Case::ProjectMissing:
      return "The project is missing on this device";
    case Case::BaseNotACommit:
      return "The run's base commit is not a commit";
    case Case::ChatGone:
      return "The chat this automation messages is archived or gone";
    case Case::Store:
      if (error.fault) return to_string(*error.fault);
      break;
    case Case::Chat:
      if (error.chat) return to_string(*error.chat);
      break;
  }
  return "The run could not start";
}

}  // namespace rovedizi::automations
