#pragma once

// One screen action as an agent asks for it: its validation with the refusal texts, its
// description, and the input events it becomes. Pure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/devices/computer_use/backend.h"
#include "engine/devices/computer_use/request_error.h"

namespace rovedizi::computer_use {

// The most characters the text of one type action may hold.
inline constexpr std::size_t kTypeLimit = 2000;

// The request as the agent sent it; absent fields were not given.
struct ActionRequest {
  std::string action;
  std::optional<double> x, y, to_x, to_y;
  std::optional<std::string> button;
  std::optional<std::uint8_t> clicks;
  std::optional<std::string> direction;
  std::optional<std::uint32_t> amount;
  std::optional<std::string> text;
  std::optional<std::string> keys;
  std::optional<double> seconds;
  std::optional<double> width, height;
};

enum class ScrollDirection { up, down, left, right };

struct ClickAction {
  double x = 0, y = 0;
  MouseButton button = MouseButton::left;
  std::uint8_t clicks = 1;
};
struct MoveAction {
  double x = 0, y = 0;
};
struct DragAction {
  double x = 0, y = 0, to_x = 0, to_y = 0;
};
struct ScrollAction {
  double x = 0, y = 0;
  ScrollDirection direction = ScrollDirection::down;
  std::uint32_t amount = 3;
};
struct TypeAction {
  std::string text;
};
struct KeyAction {
  KeyChord chord;
};
struct WaitAction {
  double seconds = 1;
};
struct ZoomAction {
  double x = 0, y = 0, width = 0, height = 0;
};
using ScreenAction = std::variant<ClickAction, MoveAction, DragAction, ScrollAction, TypeAction,
                                  KeyAction, WaitAction, ZoomAction>;

// The validated action, or the refusal (nothing is captured or sent for it).
std::expected<ScreenAction, RequestError> validate_action(const ActionRequest& request);

// The action's description: "click at (10, 20)", "type 5 characters", "press enter".
std::string describe_action(const ScreenAction& action);

// The input events of a pointer or keyboard action at the mapped display points (`from` the
// action's point, `to` a drag's end).
std::vector<InputEvent> plan_input(const ScreenAction& action, DisplayPoint from, DisplayPoint to);

// Command+Tab, Command+Shift+Tab and Command+Space switch applications: no keyboard-target
// check applies to them.
bool is_app_switch(const KeyChord& chord);

}  // namespace rovedizi::computer_use
