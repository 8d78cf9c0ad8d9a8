#pragma once

// `BackendError`: why the screen or an application could not be reached: no display, a key the
// display server does not know, the display layer's own failure (its error kept as it came), a
// program that would not start, or an application that cannot be found,
// opened or read. What a case names travels in its fields; `to_string` writes every text. Pure.

#include <string>
#include <system_error>

#include "platform/desktop/ax_error.h"
#include "platform/desktop/x11_desktop.h"

namespace rovedizi::computer_use {

using DisplayError = desktop::DisplayError;

struct BackendError {
  enum class Case {
    NoDisplay,       // "no X display is open"
    NoSuchKey,       // "the X server knows no such key"
    Desktop,         // the display layer's error, in `display`, as its own text
    NotRun,          // "could not run <subject>: <os error>"
    NoSuchApp,       // "No running app or installed app is called \"<subject>\". Use list_apps."
    NoWindowInTime,  // "<subject> was opened but showed no window within <seconds> seconds"
    NoBus,           // "<subject> cannot be read: there is no accessibility bus"
    Unreadable,      // "<subject> cannot be read: <the accessibility layer's error>"
    NoWindowOrMenu,  // "<subject> has no window and no menu bar to work with"
    NoOpenWindow,    // "<subject> has no open window (press_key cmd+n, ... may open one)"
    NoWindowState,   // "this state has no window"
    NoElementThere,  // "no accessibility element at that point"
  };
  Case which = Case::Desktop;
  std::string subject;                               // the program or the application
  desktop::AxError ax = {};                          // Unreadable
  DisplayError display = DisplayError::EmptyRegion;  // Desktop
  std::error_code os;
  long long seconds = 0;

  static BackendError of(Case which, std::string subject = {}) {
    BackendError error;
    error.which = which;
    error.subject = std::move(subject);
    return error;
  }
  static BackendError desktop(DisplayError display) {
    BackendError error;
    error.display = display;
    return error;
  }
};

std::string to_string(const BackendError& error);

}  // namespace rovedizi::computer_use
