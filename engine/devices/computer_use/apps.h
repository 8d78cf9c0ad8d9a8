#pragma once

// Applications in the background: the applications backend interface, the records it answers
// with, and the pure parts of the application tools (the list text, the rendered tree, the
// window reply).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/devices/computer_use/action.h"
#include "engine/devices/computer_use/app_action_error.h"
#include "engine/devices/computer_use/backend.h"

namespace rovedizi::computer_use {

struct RunningApp {
  AppIdentity identity;
  std::uint32_t window_count = 0;
  bool active = false;
};

struct OpenedApp {
  AppIdentity identity;
  int pid = 0;  // 0: the launch filter refused to start it
};

// One row of an application's tree; its number is its position.
struct AppElement {
  std::string role;  // "button", "textField", "staticText", ...
  std::string label;
  std::vector<std::string> actions;  // extra actions by name
  std::optional<std::string> value;
  std::size_t depth = 0;
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  bool secure = false;
};

struct AppTree {
  std::vector<AppElement> elements;
  std::vector<std::shared_ptr<void>> handles;  // same order as `elements`
  std::optional<std::string> window_title;
  std::variant<CapturedImage, BackendError> window_image;  // or why there is none
  std::size_t omitted = 0;
  std::shared_ptr<void> window_info;  // the backend's handle of the window
};

struct AppCommand {
  enum class Kind { click, secondary, set_value, type_text, press_key, scroll };
  Kind kind = Kind::click;
  std::shared_ptr<void> element;
  MouseButton button = MouseButton::left;
  std::uint8_t clicks = 1;
  std::string text;  // the secondary action's name, the value or the text to type
  std::optional<KeyChord> chord;
  ScrollDirection direction = ScrollDirection::down;
  std::uint32_t amount = 1;
};

struct AppActionResult {
  std::string note;
  std::optional<std::string> open_menu;
};

using LaunchFilter = std::function<bool(const AppIdentity&)>;

class AppsBackend {
 public:
  virtual ~AppsBackend() = default;
  virtual std::expected<std::vector<RunningApp>, BackendError> list_apps() = 0;
  virtual std::expected<OpenedApp, BackendError> open_app(const std::string& name,
                                                          const LaunchFilter& may_start) = 0;
  virtual std::expected<AppTree, BackendError> read_app_state(const OpenedApp& app,
                                                              std::optional<std::string> menu) = 0;
  virtual std::optional<CapturedImage> capture_app_window(const std::shared_ptr<void>& window) = 0;
  virtual std::expected<std::shared_ptr<void>, BackendError> element_at_point(
      int pid, const std::shared_ptr<void>& window, double fx, double fy) = 0;
  virtual std::expected<AppActionResult, AppActionError> perform_app_action(
      const OpenedApp& app, const AppCommand& command) = 0;
};

// What an application call gives back.
struct AppOutcome {
  std::string app;
  std::optional<std::string> app_id;
  std::optional<std::string> window;
  std::optional<std::string> action;
  std::optional<bool> window_changed;
  std::string note;
  std::string tree;
  std::optional<std::string> png;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

// Sorts the list stably: the active application first, then by the lower-case form of the
// name, byte by byte (a name that begins another comes first).
void order_apps(std::vector<RunningApp>& apps);
// The list text: one line per application, then the installed-apps sentence.
std::string render_app_list(const std::vector<RunningApp>& apps);
// The numbered tree text.
std::string render_tree(const std::vector<AppElement>& elements, std::size_t omitted);
// {app, appId, window, action, windowChanged, note, tree[, imageSize, image]}.
boost::json::object app_window_reply(const AppOutcome& outcome);

// A validated application action.
struct AppAction {
  AppCommand::Kind kind = AppCommand::Kind::click;
  std::optional<std::size_t> element;
  std::optional<std::pair<double, double>> point;
  AppCommand command;  // without its element
};

struct AppActionRequest {
  std::string action;
  std::optional<boost::json::value> element_index;
  std::optional<double> x, y;
  std::optional<std::string> button;
  std::optional<std::uint8_t> clicks;
  std::optional<std::string> secondary_action;
  std::optional<boost::json::value> value;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::string> direction;
  std::optional<std::uint32_t> amount;
};

std::expected<AppAction, RequestError> validate_app_action(const AppActionRequest& request);
// "click element 3 in zenity", "set element 2 in zenity", ...
std::string app_action_label(const AppAction& action, const std::string& app);

}  // namespace rovedizi::computer_use
