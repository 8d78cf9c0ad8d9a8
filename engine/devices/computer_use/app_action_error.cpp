#include "engine/devices/computer_use/app_action_error.h"

#include <fmt/format.h>

namespace rovedizi::computer_use {

std::string to_string(const AppActionError& e) {
  using Case = AppActionError::Case;
  switch (e.which) {
    case Case::SecureInput:
      return "a password field has secure keyboard input on";
    case Case::NoFocusedField:
      return "no text field has the focus";
    case Case::KeysNeedForeground:
      return "keys are not sent to applications in the background here";
    case Case::NoBus:
      return "there is no accessibility bus";
    case Case::NoMiddleClick:
      return "a middle click has no accessibility equivalent";
    case Case::NoContextMenu:
      return fmt::format("{} has no context menu action", e.element);
    case Case::NoDoubleClick:
      return fmt::format("a double-click on {} has no accessibility equivalent", e.element);
    case Case::NoClickAction:
      return fmt::format("{} has no accessibility action for a click", e.element);
    case Case::NoSuchAction:
      return fmt::format("{} has no action \"{}\"; it offers: {}", e.element, e.subject, e.detail);
    case Case::NotANumber:
      return fmt::format("{} takes a number, not \"{}\"", e.element, e.subject);
    case Case::ModifierOnly:
      return "press_key needs a key, not only a modifier";
    case Case::NoScrollArea:
      return fmt::format("{} is not inside a scrollable area", e.element);
    case Case::CannotScroll:
      return fmt::format("the area around {} cannot scroll {}", e.element, e.subject);
    case Case::MenuItemDisabled:
      return fmt::format("{} ({}) is disabled right now", e.subject, e.detail);
    case Case::MenuItemFailed:
      return fmt::format("Choosing {} failed (accessibility error: {})", e.subject,
                         desktop::to_string(e.ax));
    case Case::UnknownAction:
      return "unknown action";
    case Case::Accessibility:
      if (e.subject.empty()) break;
      return fmt::format("{} failed (accessibility error: {})", e.subject,
                         desktop::to_string(e.ax));
  }
  return desktop::to_string(e.ax);
}

}  // namespace rovedizi::computer_use
