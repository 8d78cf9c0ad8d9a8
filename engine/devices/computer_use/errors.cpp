#include "engine/devices/computer_use/errors.h"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

namespace rovedizi::computer_use {

namespace {

// The lower part's error as its own type writes it, or the error's text when it has none.
std::string cause_text(const ComputerUseError& error) {
  return std::visit(
      [&](const auto& cause) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(cause)>, std::monostate>)
          return error.text;
        else
          return to_string(cause);
      },
      error.cause);
}

}  // namespace

std::string to_string(const ComputerUseError& error) {
  using Kind = ComputerUseError::Kind;
  switch (error.kind) {
    case Kind::Unsupported:
      return "Computer Use is not available on this platform yet.";
    case Kind::Disabled:
      return "Computer Use is off. Ask the user to turn it on in Rovedizi (Settings → Computer "
             "Use); nothing was captured or sent.";
    case Kind::Busy:
      return "Another Computer Use call is still running. Send one action at a time and wait for "
             "its screenshot.";
    case Kind::InUseByOtherAgent:
      return fmt::format("Computer Use is in use by another agent ({}). Try again when it is done.",
                         error.text);
    case Kind::PersonalDataOff:
      return "Reading the clipboard and notifications is off. Ask the user to turn on Clipboard "
             "and notifications in Settings → Computer Use; nothing was read or sent.";
    case Kind::NoScreenshot:
      return "Take a screenshot first: look at the screen before the first action.";
    case Kind::StaleImage:
      return fmt::format(
          "Image {} is not the latest one (the latest is {}). Coordinates must come from the "
          "most recent screenshot or zoom.",
          error.given, error.latest);
    case Kind::RepeatedClick:
      return fmt::format(
          "The last click, {:.0f} px from here, showed no visible change. Do not correct a miss "
          "by nudging coordinates: wait and look again, or zoom into the target and click using "
          "the zoom image's pixels.",
          error.distance);
    case Kind::TurnedOff:
      return "Computer Use was turned off during the action; the rest of it was not sent.";
    case Kind::PermissionMissing: {
      const bool screen = error.permission == ComputerUseError::Permission::ScreenRecording;
      return fmt::format(
          "macOS has not given Rovedizi {} permission, so {}. Ask the user to allow Rovedizi in "
          "System Settings → Privacy & Security → {} (Settings → Computer Use in Rovedizi links "
          "there). If it is already allowed, macOS may apply it only after Rovedizi restarts: "
          "quit Rovedizi, end the Rovedizi Engine process, and open Rovedizi again.",
          screen ? "Screen Recording" : "Accessibility",
          screen ? "nothing was captured" : "no input was sent",
          screen ? "Screen & System Audio Recording" : "Accessibility");
    }
    case Kind::OffLimits:
      return fmt::format(
          "{} is off limits to Computer Use: {}. Nothing was sent. Ask the user to do this step "
          "themselves, or switch to another app first.",
          error.text, error.reason);
    case Kind::SecureInput:
      return "A password field has secure keyboard input on, so nothing was typed. Ask the user "
             "to enter it themselves.";
    case Kind::NeedsForeground:
      return fmt::format(
          "This step needs the app in front: {}. Use the whole-screen tools (screenshot, then "
          "computer_action), which move the user's pointer, or ask the user.",
          cause_text(error));
    case Kind::InvalidRequest:
    case Kind::Platform:
      return cause_text(error);
  }
  return error.text;
}

}  // namespace rovedizi::computer_use
