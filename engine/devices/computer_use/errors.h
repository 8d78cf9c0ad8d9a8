#pragma once

// The failures of every computer-use operation, each with the fixed text the agent and the
// desktop application see. Pure.

#include <cstdint>
#include <string>
#include <variant>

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
    OffLimits,  // text: app, reason
    SecureInput,
    NeedsForeground,  // text
    InvalidRequest,   // text
    Platform,         // text
  };
  Kind kind = Kind::Platform;
  std::string text;
  std::string reason;
  std::uint64_t given = 0;
  std::uint64_t latest = 0;
  double distance = 0;

  static ComputerUseError of(Kind kind) { return {kind, {}, {}, 0, 0, 0}; }
  static ComputerUseError invalid(std::string text) {
    return {Kind::InvalidRequest, std::move(text), {}, 0, 0, 0};
  }
  static ComputerUseError platform(std::string text) {
    return {Kind::Platform, std::move(text), {}, 0, 0, 0};
  }
  static ComputerUseError in_use(std::string owner) {
    return {Kind::InUseByOtherAgent, std::move(owner), {}, 0, 0, 0};
  }
  static ComputerUseError stale(std::uint64_t given, std::uint64_t latest) {
    return {Kind::StaleImage, {}, {}, given, latest, 0};
  }
  static ComputerUseError repeated_click(double distance) {
    return {Kind::RepeatedClick, {}, {}, 0, 0, distance};
  }
  static ComputerUseError off_limits(std::string app, std::string reason) {
    return {Kind::OffLimits, std::move(app), std::move(reason), 0, 0, 0};
  }
};

// The error's text, the one place each case's text is written.
std::string to_string(const ComputerUseError& error);

}  // namespace rovedizi::computer_use
