#pragma once

// The desktop tool's requests: one JSON object naming a command of the desktop helper program
// (`agent-desktop`) and its fields becomes a `DesktopCommand`: the helper's command line, what
// the command acts on, the screen points it touches, its time limit and the gates the runner
// applies. Every field is checked here; a refusal is a short text naming the field. Pure.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/devices/computer_use/command_error.h"

namespace rovedizi::computer_use {

// What a command acts on: an app by name or bundle id, a listed window, an element ref.
struct DesktopTarget {
  enum class Kind { None, App, Window, Ref };
  Kind kind = Kind::None;
  std::string value;
};

struct DesktopCommand {
  DesktopTarget target;
  std::string command;
  std::vector<std::string> args;  // after the program name; the first is the command name
  std::vector<std::pair<double, double>> points;  // screen points clicked, scrolled or dropped on
  std::optional<std::string> key;                 // the chord of `press`
  std::optional<std::string> second_ref;          // the `to` ref of a drag from a ref
  std::optional<std::string> notification_app;
  std::chrono::nanoseconds time_limit = std::chrono::seconds(45);
  bool is_action = true;               // acts on the desktop rather than only looking
  bool checks_password_field = false;  // reads or replaces the content at its ref
  bool needs_personal_data = false;    // touches the clipboard or notifications
};

// The command of one request, or the refusal.
std::expected<DesktopCommand, CommandError> build_helper_args(boost::json::value request);

// Every step in order; the first refusal names its step (from 1). A `screenshot` step is
// refused (it returns an image, so it runs on its own).
std::expected<std::vector<DesktopCommand>, CommandError> prepare_batch_steps(
    const boost::json::array& steps);

// The refusal for the first field still in `request`, if any.
std::optional<CommandError> check_leftover_fields(const boost::json::object& request,
                                                  std::string_view command);

// Removes `field` and reads it as true or false (absent or null: false).
std::expected<bool, CommandError> read_flag(boost::json::object& request, std::string_view field);

// A text shaped as an element ref: "@", then ASCII letters, digits, "-", ":" and "_" with a ":".
bool is_element_ref(std::string_view text);

// A coordinate as the helper reads it: the shortest round-trip decimal, never an exponent.
std::string helper_number(double value);

}  // namespace rovedizi::computer_use
