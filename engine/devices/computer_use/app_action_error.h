#pragma once

// `AppActionError`: why an application action through the accessibility layer did not happen:
// a password field, a step that needs the app in front, an element that offers no equivalent of
// the action, a value the element does not take, a menu item that is disabled, or the layer's
// own failure (its error kept as it came). The element as the notes describe it, what the
// agent asked for and what the element offers travel in its fields; `to_string` writes every
// text. Pure.

#include <string>

#include "platform/desktop/ax_error.h"

namespace rovedizi::computer_use {

struct AppActionError {
  enum class Case {
    SecureInput,         // a password field has the focus (the service writes its own text)
    NoFocusedField,      // "no text field has the focus" (needs the app in front)
    KeysNeedForeground,  // "keys are not sent to applications in the background here" (ditto)
    NoBus,               // "there is no accessibility bus"
    NoMiddleClick,       // "a middle click has no accessibility equivalent"
    NoContextMenu,       // "<element> has no context menu action"
    NoDoubleClick,       // "a double-click on <element> has no accessibility equivalent"
    NoClickAction,       // "<element> has no accessibility action for a click"
    NoSuchAction,        // "<element> has no action \"<subject>\"; it offers: <detail>"
    NotANumber,          // "<element> takes a number, not \"<subject>\""
    ModifierOnly,        // "press_key needs a key, not only a modifier"
    NoScrollArea,        // "<element> is not inside a scrollable area"
    CannotScroll,        // "the area around <element> cannot scroll <subject>"
    MenuItemDisabled,    // "<subject> (<detail>) is disabled right now" (the item's path, chord)
    MenuItemFailed,      // "Choosing <subject> failed (accessibility error: <the layer's error>)"
    UnknownAction,       // "unknown action"
    // "<subject> failed (accessibility error: <the layer's error>)", the subject naming the
    // step ("Pressing", "Setting <element>", ...); without a step the layer's error as it reads
    Accessibility,
  };
  Case which = Case::Accessibility;
  std::string element;
  std::string subject;
  std::string detail;
  desktop::AxError ax = {};  // Accessibility, MenuItemFailed: the layer's own error

  static AppActionError of(Case which, std::string element = {}, std::string subject = {},
                           std::string detail = {}) {
    return {which, std::move(element), std::move(subject), std::move(detail)};
  }
  // The accessibility layer failed at `step` ("Pressing", "Focusing the field", ...).
  static AppActionError layer(desktop::AxError error, std::string step = {}) {
    AppActionError failed = of(Case::Accessibility, {}, std::move(step));
    failed.ax = std::move(error);
    return failed;
  }
  // Pressing the menu item at `path` failed.
  static AppActionError item_failed(std::string path, desktop::AxError error) {
    AppActionError failed = of(Case::MenuItemFailed, {}, std::move(path));
    failed.ax = std::move(error);
    return failed;
  }
  // The step needs the application in front: whole-screen tools can do it.
  bool needs_foreground() const {
    return which == Case::NoFocusedField || which == Case::KeysNeedForeground;
  }
};

std::string to_string(const AppActionError& error);

}  // namespace rovedizi::computer_use
