#pragma once

// The failures of every computer-use operation, each with the fixed text the agent and the
// desktop application see; a refusal or a lower part's failure is kept whole as its own error
// value in `cause`, which writes its own text. Pure.

#include <cstdint>
#include <string>
#include <variant>

#include "engine/devices/computer_use/app_action_error.h"
#include "engine/devices/computer_use/backend_error.h"
#include "engine/devices/computer_use/command_error.h"
#include "engine/devices/computer_use/desktop_error.h"
#include "engine/devices/computer_use/pixels.h"
#include "engine/devices/computer_use/request_error.h"

namespace rovedizi::computer_use {

struct ComputerUseError {
  enum class Kind {
    Unsupported,
    Disabled,
    Busy,
    InUseByOtherAgent,  // text: the owner
    PersonalDataOff,
    NoScreenshot,
    StaleImage,     // given, latest
    RepeatedClick,  // distance
    TurnedOff,
    PermissionMissing,  // permission
    OffLimits,          // text: app, reason
    SecureInput,
    NeedsForeground,  // the application action's error, in `cause`
    InvalidRequest,   // the refusal (of the action, the command or its run), in `cause`
    Platform,         // the lower part's error, in `cause`
  };
  // The desktop permission a PermissionMissing names.
  enum class Permission { ScreenRecording, Accessibility };
  Kind kind = Kind::Platform;
  Permission permission = Permission::Accessibility;
  std::string text;
  std::string reason;
  std::uint64_t given = 0;
  std::uint64_t latest = 0;
  double distance = 0;
  // The lower part's own error behind an InvalidRequest or a Platform failure, when it has one.
  std::variant<std::monostate, RequestError, CommandError, DesktopError, BackendError, PngError,
               AppActionError>
      cause;

  static ComputerUseError of(Kind kind) {
    ComputerUseError error;
    error.kind = kind;
    return error;
  }
  static ComputerUseError invalid(RequestError refusal) {
    ComputerUseError error = of(Kind::InvalidRequest);
    error.cause = std::move(refusal);
    return error;
  }
  static ComputerUseError invalid(CommandError refusal) {
    ComputerUseError error = of(Kind::InvalidRequest);
    error.cause = std::move(refusal);
    return error;
  }
  static ComputerUseError invalid(DesktopError refusal) {
    ComputerUseError error = of(Kind::InvalidRequest);
    error.cause = std::move(refusal);
    return error;
  }
  static ComputerUseError platform(DesktopError failure) {
    ComputerUseError error = of(Kind::Platform);
    error.cause = std::move(failure);
    return error;
  }
  static ComputerUseError platform(BackendError failure) {
    ComputerUseError error = of(Kind::Platform);
    error.cause = std::move(failure);
    return error;
  }
  static ComputerUseError platform(PngError failure) {
    ComputerUseError error = of(Kind::Platform);
    error.cause = failure;
    return error;
  }
  static ComputerUseError in_use(std::string owner) {
    return with_text(Kind::InUseByOtherAgent, std::move(owner));
  }
  // A step that needs the application in front is NeedsForeground, any other failure Platform.
  static ComputerUseError app_action(AppActionError failure) {
    ComputerUseError error =
        of(failure.needs_foreground() ? Kind::NeedsForeground : Kind::Platform);
    error.cause = std::move(failure);
    return error;
  }
  static ComputerUseError stale(std::uint64_t given, std::uint64_t latest) {
    ComputerUseError error = of(Kind::StaleImage);
    error.given = given;
    error.latest = latest;
    return error;
  }
  static ComputerUseError repeated_click(double distance) {
    ComputerUseError error = of(Kind::RepeatedClick);
    error.distance = distance;
    return error;
  }
  static ComputerUseError permission_missing(Permission permission) {
    ComputerUseError error = of(Kind::PermissionMissing);
    error.permission = permission;
    return error;
  }
  static ComputerUseError off_limits(std::string app, std::string reason) {
    ComputerUseError error = with_text(Kind::OffLimits, std::move(app));
    error.reason = std::move(reason);
    return error;
  }

  // The lower part's error behind an InvalidRequest or a Platform failure, when it is one of
  // type E; null otherwise.
  template <class E>
  const E* cause_as() const {
    return std::get_if<E>(&cause);
  }

 private:
  static ComputerUseError with_text(Kind kind, std::string text) {
    ComputerUseError error = of(kind);
    error.text = std::move(text);
    return error;
  }
};

// The error's text, the one place each case's text is written.
std::string to_string(const ComputerUseError& error);

}  // namespace rovedizi::computer_use
