/*
 * Turns a BackendError into its sentence by switching on the case and reading only the fields that
 * case uses, such as the subject and the seconds for a window that did not appear in time.
 */
#include "engine/devices/computer_use/backend_error.h"

#include <fmt/format.h>

namespace rovedizi::computer_use {

std::string to_string(const BackendError& e) {
  using Case = BackendError::Case;
  // There is no default branch: a case added without a text here ends at the empty string below.
  switch (e.which) {
    case Case::NoDisplay:
      return "no X display is open";
    case Case::NoSuchKey:
      return "the X server knows no such key";
    // BackendError::desktop sets only `display` and relies on Desktop being the default case to
    // arrive here.
    case Case::Desktop:
      return desktop::to_string(e.display);
    case Case::NotRun:
      return fmt::format("could not run {}: {}", e.subject, e.os.message());
    case Case::NoSuchApp:
      return fmt::format("No running app or installed app is called \"{}\". Use list_apps.",
                         e.subject);
    case Case::NoWindowInTime:
      return fmt::format("{} was opened but showed no window within {} seconds", e.subject,
                         e.seconds);
    case Case::NoBus:
      return fmt::format("{} cannot be read: there is no accessibility bus", e.subject);
    case Case::Unreadable:
      return fmt::format("{} cannot be read: {}", e.subject, desktop::to_string(e.ax));
    case Case::NoWindowOrMenu:
      return fmt::format("{} has no window and no menu bar to work with", e.subject);
    case Case::NoOpenWindow:
      return fmt::format(
          "{} has no open window (press_key cmd+n, or a File menu item, may open one)", e.subject);
    case Case::NoWindowState:
      return "this state has no window";
    case Case::NoElementThere:
      return "no accessibility element at that point";
  }
  return {};
}

}  // namespace rovedizi::computer_use
