/*
 * Words each `DesktopError` as the sentence the agent gets back. The case picks the text, and
 * `subject`, `kilobytes` or the nested helper failure fills it in. Many of the texts also name the
 * next step, so an agent can recover without knowing the error type.
 */
#include "engine/devices/computer_use/desktop_error.h"

#include <fmt/format.h>

namespace rovedizi::computer_use {

std::string to_string(const DesktopError& e) {
  using Case = DesktopError::Case;
  // There is no default branch, so a compiler that warns about unhandled enum values can point out
  // a new case that has no text yet.
  switch (e.which) {
    case Case::NotInstalled:
      return "agent-desktop isn't installed with this copy of Rovedizi, so the desktop tool can't "
             "run. Windows installs that updated themselves get it from the next installer; "
             "development builds set ROVEDIZI_AGENT_DESKTOP. On macOS and Windows the app tools "
             "(get_app_state and the others) still work.";
    case Case::HelperFailed:
      // The nested failure has its own `to_string` overload, and its words are passed on
      // unchanged.
      return to_string(e.failure);
    case Case::NoImage:
      return "the screenshot had no image";
    case Case::AppsUnlisted:
      // Here `subject` carries the helper's reply and not the name of an app, window or ref.
      return "agent-desktop could not list apps: " + e.subject;
    case Case::WindowsUnlisted:
      return "agent-desktop could not list windows to check that point: " + e.subject;
    case Case::NotRunning:
      return fmt::format("{} isn't running. See `list-apps`, or `launch` it first.", e.subject);
    case Case::UnknownWindow:
      return fmt::format("{} isn't a window `list-windows` showed you. List windows again.",
                         e.subject);
    case Case::UnknownRef:
      return fmt::format(
          "{} isn't from a snapshot you took, or it has expired. Take a new snapshot and use its "
          "refs.",
          e.subject);
    case Case::SystemShortcut:
      return fmt::format("{} is a system shortcut, which leaves the app. Nothing was sent.",
                         e.subject);
    case Case::PasswordField:
      return fmt::format(
          "{} is a password field. Agents never read or fill those: ask the user to enter it.",
          e.subject);
    case Case::ConcealedClipboard:
      return "The clipboard holds a password. Agents can read it only if the user turns on Copied "
             "passwords in Settings → Computer Use. Ask them to, or to copy something else. "
             "Nothing was read.";
    case Case::ReplyTooLarge:
      return fmt::format(
          "That result is {} KB. Map the app with `skeleton: true`, then pass one of its refs as "
          "`root`.",
          e.kilobytes);
  }
  // Reached only when `which` holds none of the listed values.
  return {};
}

}  // namespace rovedizi::computer_use
