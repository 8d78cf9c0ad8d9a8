#pragma once

// `DesktopError`: why a desktop-tool command that read well did not run: the desktop helper is
// missing, did not answer in time, failed or gave a reply that is no use; or the command names
// an app, window or ref the agent was not shown, a key that leaves the app, a password, or a
// result too large to send. What a case names travels in its fields, the helper's own failure
// whole; `to_string` writes every text. Pure.

#include <cstddef>
#include <string>

#include "engine/devices/computer_use/desktop_helper.h"

namespace rovedizi::computer_use {

struct DesktopError {
  enum class Case {
    // The helper.
    NotInstalled,     // "agent-desktop isn't installed with this copy of Rovedizi, ..."
    HelperFailed,     // the helper's failure: its time limit, or its own message
    NoImage,          // "the screenshot had no image"
    AppsUnlisted,     // "agent-desktop could not list apps: <reply>"
    WindowsUnlisted,  // "agent-desktop could not list windows to check that point: <reply>"
    // What the command names.
    NotRunning,      // "<subject> isn't running. See `list-apps`, or `launch` it first."
    UnknownWindow,   // "<subject> isn't a window `list-windows` showed you. ..."
    UnknownRef,      // "<subject> isn't from a snapshot you took, or it has expired. ..."
    SystemShortcut,  // "<subject> is a system shortcut, which leaves the app. Nothing was sent."
    PasswordField,   // "<subject> is a password field. Agents never read or fill those: ..."
    ConcealedClipboard,  // "The clipboard holds a password. ..."
    ReplyTooLarge,       // "That result is <kilobytes> KB. ..."
  };
  Case which = Case::HelperFailed;
  std::string subject;  // the app, window, ref or chord; the helper's reply
  HelperFailure failure;
  std::size_t kilobytes = 0;

  static DesktopError of(Case which, std::string subject = {}) {
    DesktopError error;
    error.which = which;
    error.subject = std::move(subject);
    return error;
  }
  static DesktopError helper_failed(HelperFailure failure) {
    DesktopError error = of(Case::HelperFailed);
    error.failure = std::move(failure);
    return error;
  }
  static DesktopError too_large(std::size_t kilobytes) {
    DesktopError error = of(Case::ReplyTooLarge);
    error.kilobytes = kilobytes;
    return error;
  }
};

std::string to_string(const DesktopError& error);

}  // namespace rovedizi::computer_use
