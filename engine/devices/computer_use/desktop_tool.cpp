/*
 * Turns one JSON request into the argument list for one run of the agent-desktop helper, without
 * running it. The command name is checked against a fixed list, then a builder applies that
 * command's rules and fills a `DesktopCommand` with arguments, target, points, time limit and
 * flags. Reading a field also removes it from the request, so what is left after the rules have
 * run is a field the command doesn't take, and the request is refused. The first error ends the
 * work and is passed up unchanged. A batch goes through the same path step by step and yields
 * either all its commands or one error.
 */
#include "engine/devices/computer_use/desktop_tool.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::computer_use {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using Case = CommandError::Case;
using Refusal = std::unexpected<CommandError>;
// With an optional inside there are three outcomes: an error, success without a value, and success
// with one. That is why callers test twice, first `!x` and then `!*x`; reading `**x` needs both
// tests behind it.
template <class T>
using Read = std::expected<T, CommandError>;

// This list and `Builder::run_rules` must change together: a name added here without a rule there
// would fall through to the last rule and be built as `dismiss-all-notifications`. The size is
// part of the type, so it has to grow with the list.
constexpr std::array<std::string_view, 51> kCommands = {"status",
                                                        "version",
                                                        "permissions",
                                                        "list-apps",
                                                        "list-displays",
                                                        "skills",
                                                        "list-windows",
                                                        "list-surfaces",
                                                        "snapshot",
                                                        "find",
                                                        "get",
                                                        "is",
                                                        "wait",
                                                        "click",
                                                        "right-click",
                                                        "focus",
                                                        "check",
                                                        "uncheck",
                                                        "toggle",
                                                        "expand",
                                                        "collapse",
                                                        "scroll-to",
                                                        "clear",
                                                        "set-value",
                                                        "select",
                                                        "type",
                                                        "scroll",
                                                        "double-click",
                                                        "triple-click",
                                                        "hover",
                                                        "drag",
                                                        "mouse-move",
                                                        "mouse-click",
                                                        "mouse-wheel",
                                                        "press",
                                                        "launch",
                                                        "close-app",
                                                        "focus-window",
                                                        "minimize",
                                                        "maximize",
                                                        "restore",
                                                        "move-window",
                                                        "resize-window",
                                                        "screenshot",
                                                        "clipboard-get",
                                                        "clipboard-set",
                                                        "clipboard-clear",
                                                        "list-notifications",
                                                        "dismiss-notification",
                                                        "notification-action",
                                                        "dismiss-all-notifications"};

// Writes the allowed values for a refusal: {"up", "down"} becomes "up, down".
std::string joined(std::initializer_list<std::string_view> items) {
  std::string out;
  for (auto item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The request being read: every reader removes its field, present or not.
class Fields {
 public:
  // Keeps a reference and no copy, so removals show in the caller's map, where the leftover check
  // later looks. The map has to outlive this object.
  explicit Fields(json::object& map) : map_(map) {}

  // Looks without removing, so the field is still there for a later reader. A field that holds
  // null counts as present here, while `take` reports it as none.
  bool contains(std::string_view field) const { return map_.contains(field); }

  // The field's value, removed from the map; none when absent or null.
  std::optional<json::value> take(std::string_view field) {
    auto it = map_.find(field);
    if (it == map_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the stored value.
    json::value value = std::move(it->value());
    map_.erase(it);
    // Tested after the erase, so a field sent as null is gone from the map and isn't refused later
    // as an extra one.
    if (value.is_null()) return std::nullopt;
    return value;
  }

  // Accepts strings, numbers and booleans. A blank string is an error and not the same as an
  // absent field; other strings come back as sent, with outer spaces kept.
  Read<std::optional<std::string>> text(std::string_view field) {
    auto value = take(field);
    if (!value) return std::optional<std::string>();
    if (value->is_string()) {
      std::string s(value->as_string());
      if (util::is_blank(s)) return Refusal(CommandError::of(Case::EmptyField, std::string(field)));
      return std::optional<std::string>(std::move(s));
    }
    if (value->is_array() || value->is_object())
      return Refusal(
          CommandError::of(Case::NotText, std::string(field), util::json_compact(*value)));
    // Numbers and booleans become their JSON text, so `"window_id":77` and `"window_id":"77"` read
    // the same.
    return std::optional<std::string>(util::json_compact(*value));
  }

  // Absent and null give NeedsField; a blank string was already refused by `text` as EmptyField.
  Read<std::string> required_text(std::string_view field) {
    auto value = text(field);
    if (!value) return Refusal(value.error());
    if (!*value) return Refusal(CommandError::of(Case::NeedsField, std::string(field)));
    return std::move(**value);
  }

  // For text that is itself the content to enter. Unlike `required_text` it lets an empty or blank
  // string through, so a field can be set to "".
  Read<std::string> value_text(std::string_view field) {
    auto value = take(field);
    if (!value || value->is_array() || value->is_object())
      return Refusal(CommandError::of(Case::NeedsField, std::string(field)));
    if (value->is_string()) return std::string(value->as_string());
    return util::json_compact(*value);
  }

  // Checks only the form of the ref. Whether a snapshot handed it out isn't known here.
  Read<std::optional<std::string>> ref(std::string_view field) {
    auto value = text(field);
    // Covers two cases with one return: an error, and a field that is absent.
    if (!value || !*value) return value;
    if (!is_element_ref(**value))
      return Refusal(CommandError::of(Case::NotRef, std::string(field), **value));
    return value;
  }

  // Takes whole numbers, also as text: 5, "5" and " +5 " all give 5. Refused are -1, "1.5" and
  // 5.0, which JSON parsing stores as a double. `bound` itself is still allowed.
  Read<std::optional<std::uint64_t>> count(std::string_view field, std::uint64_t bound) {
    auto value = take(field);
    if (!value) return std::optional<std::uint64_t>();
    std::optional<std::uint64_t> n;
    if (value->is_uint64()) {
      n = value->as_uint64();
    } else if (value->is_int64()) {
      if (value->as_int64() >= 0) n = static_cast<std::uint64_t>(value->as_int64());
    } else if (value->is_string()) {
      std::string_view s = util::trim(std::string_view(value->as_string()));
      if (s.starts_with('+')) s.remove_prefix(1);
      std::uint64_t parsed = 0;
      // The digit test comes first because `from_chars` would stop at the first other character
      // and still report success. A number too large for 64 bits sets `ec`, so `n` stays empty and
      // is refused below.
      const bool digits = !s.empty() && std::ranges::all_of(s, util::is_ascii_digit);
      if (digits) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
        if (ec == std::errc() && end == s.data() + s.size()) n = parsed;
      }
    }
    // Something that isn't a whole number and one that is too large get the same refusal, which
    // names the bound.
    if (!n || *n > bound)
      return Refusal(CommandError::up_to(Case::NotWholeNumber, std::string(field), bound));
    return n;
  }

  // Unlike `count` this takes no text: `"x":"5"` is refused. Negative and fractional values pass,
  // and only one of the three type tests below can hold.
  Read<std::optional<double>> number(std::string_view field) {
    auto value = take(field);
    if (!value) return std::optional<double>();
    std::optional<double> n;
    if (value->is_double()) n = value->as_double();
    if (value->is_int64()) n = static_cast<double>(value->as_int64());
    if (value->is_uint64()) n = static_cast<double>(value->as_uint64());
    // Infinity and NaN have no decimal digits that could be passed on as an argument.
    if (!n || !std::isfinite(*n))
      return Refusal(CommandError::of(Case::NeedsNumber, std::string(field)));
    return n;
  }

  // A missing field and one of the wrong type are reported as the same case, NeedsNumber.
  Read<double> required_number(std::string_view field) {
    auto value = number(field);
    if (!value) return Refusal(value.error());
    if (!*value) return Refusal(CommandError::of(Case::NeedsNumber, std::string(field)));
    return **value;
  }

  // Both coordinates are required. x is read first, so when both are wrong the error names x.
  Read<std::pair<double, double>> point(std::string_view x_field, std::string_view y_field) {
    auto x = required_number(x_field);
    if (!x) return Refusal(x.error());
    auto y = required_number(y_field);
    if (!y) return Refusal(y.error());
    return std::pair{*x, *y};
  }

  Read<bool> flag(std::string_view field) { return read_flag(map_, field); }

  // The match is exact, including case: "Up" is not "up". An absent field is no error, so the
  // caller decides whether to pass a flag.
  Read<std::optional<std::string>> choice(std::string_view field,
                                          std::initializer_list<std::string_view> list) {
    auto value = text(field);
    if (!value || !*value) return value;
    if (std::ranges::find(list, std::string_view(**value)) == list.end())
      return Refusal(CommandError::of(Case::NotOneOf, std::string(field), joined(list)));
    return value;
  }

  // Without `list` any strings; with it, only its items.
  Read<std::vector<std::string>> text_list(std::string_view field,
                                           std::initializer_list<std::string_view> list = {}) {
    // A single value counts as a list of one: `"modifiers":"shift"` reads like `["shift"]`. An
    // absent field gives an empty list.
    auto value = take(field);
    std::vector<std::string> out;
    if (!value) return out;
    json::array items;
    if (value->is_array())
      items = std::move(value->as_array());
    else
      items.push_back(std::move(*value));
    for (const auto& item : items) {
      const bool text = item.is_string();
      if (list.size() > 0) {
        // The type test has to come first, because `as_string` throws on a value that isn't a
        // string.
        if (!text || std::ranges::find(list, std::string_view(item.as_string())) == list.end())
          return Refusal(CommandError::of(Case::NotAllowedItems, std::string(field), joined(list)));
      } else if (!text) {
        return Refusal(CommandError::of(Case::NotTextList, std::string(field)));
      }
      out.emplace_back(item.as_string());
    }
    return out;
  }

 private:
  json::object& map_;
};

// Appends "--{flag}={value}" when the value is present.
void valued(std::vector<std::string>& args, std::string_view flag,
            const std::optional<std::string>& value) {
  if (value) args.push_back(fmt::format("--{}={}", flag, *value));
}
// Presence decides, not the value: a count of 0 is written as `--nth=0`, and only an empty
// optional adds nothing.
void valued(std::vector<std::string>& args, std::string_view flag,
            const std::optional<std::uint64_t>& value) {
  if (value) args.push_back(fmt::format("--{}={}", flag, *value));
}

// The form that the `--xy` flags use: the point 1 and 2.5 gives "1,2.5".
std::string point_text(std::pair<double, double> p) {
  return helper_number(p.first) + "," + helper_number(p.second);
}

// The helper may take `ms` plus ten seconds.
std::chrono::nanoseconds limit_of(std::uint64_t ms) {
  // For the largest timeout accepted here, 30000, this gives 40 seconds.
  return seconds(10) + milliseconds(ms);
}

// One request being turned into its command.
class Builder {
 public:
  // The name is copied into `command` first and only then moved into `args`, because the move
  // leaves the parameter without its text. The name is thus the first argument, and the rules
  // append after it.
  Builder(json::object& map, std::string command) : f_(map) {
    out_.command = command;
    out_.args.push_back(std::move(command));
  }

  Read<DesktopCommand> build();

 private:
  using Step = std::expected<void, CommandError>;
  const std::string& name() const { return out_.command; }
  std::vector<std::string>& args() { return out_.args; }

  // Exactly one of `app` and `window_id` must be given. Both are read before deciding, so naming
  // both gets its own refusal and isn't reported as an extra field.
  Step app_or_window() {
    auto app = f_.text("app");
    if (!app) return Refusal(app.error());
    auto window = f_.text("window_id");
    if (!window) return Refusal(window.error());
    if (*app && *window) return Refusal(CommandError::of_command(Case::AppAndWindow, name()));
    if (!*app && !*window) return Refusal(CommandError::of_command(Case::NeedsAppOrWindow, name()));
    if (*app) {
      out_.target = {DesktopTarget::Kind::App, **app};
      args().push_back("--app=" + **app);
    } else {
      out_.target = {DesktopTarget::Kind::Window, **window};
      args().push_back("--window-id=" + **window);
    }
    return {};
  }

  // A ref given as `root` takes the place of an app or window; without one, the usual choice of
  // app or window applies.
  Step root_or_target() {
    auto root = f_.ref("root");
    if (!root) return Refusal(root.error());
    if (!*root) return app_or_window();
    // Asks with `contains`, since the fields needn't be read to know that they clash with the
    // root.
    if (f_.contains("app") || f_.contains("window_id"))
      return Refusal(CommandError::of_command(Case::RootWithTarget, name()));
    out_.target = {DesktopTarget::Kind::Ref, **root};
    args().push_back("--root=" + **root);
    return {};
  }

  // The ref is passed without a flag, so its place depends on when the rule calls this: `click`
  // calls it first and gets `click @s1:e1`.
  Step ref() {
    auto ref = f_.ref("ref");
    if (!ref) return Refusal(ref.error());
    if (!*ref) return Refusal(CommandError::of_command(Case::NeedsRef, name()));
    out_.target = {DesktopTarget::Kind::Ref, **ref};
    args().push_back(**ref);
    return {};
  }

  Step surface() {
    auto surface =
        f_.choice("surface", {"window", "focused", "menu", "menubar", "sheet", "popover", "alert"});
    if (!surface) return Refusal(surface.error());
    valued(args(), "surface", *surface);
    return {};
  }

  // Without `timeout_ms` the time limit keeps its starting value and no flag is passed. With 5000
  // the helper gets `--timeout-ms=5000` and the run may take 15 seconds.
  Step timeout() {
    auto ms = f_.count("timeout_ms", 30000);
    if (!ms) return Refusal(ms.error());
    if (*ms) {
      out_.time_limit = limit_of(**ms);
      valued(args(), "timeout-ms", *ms);
    }
    return {};
  }

  // Waits for a text to appear, to go, or both. The waiting time is added to the limit already
  // set, because the wait comes on top of the command itself.
  Step wait_for() {
    auto appear = f_.text("wait_for");
    if (!appear) return Refusal(appear.error());
    auto gone = f_.text("wait_for_gone");
    if (!gone) return Refusal(gone.error());
    auto ms = f_.count("wait_timeout_ms", 30000);
    if (!ms) return Refusal(ms.error());
    if (!*appear && !*gone) {
      // A waiting time with nothing to wait for is refused with a reason of its own.
      if (*ms) return Refusal(CommandError::of(Case::WaitTimeoutAlone));
      return {};
    }
    // The default of 10000 is passed on explicitly, so the helper's wait and the time added here
    // agree. With `timeout_ms` 5000 and no waiting time, the limit is 15 + 10 = 25 seconds.
    const std::uint64_t wait = ms->value_or(10000);
    out_.time_limit += milliseconds(wait);
    valued(args(), "wait-for", *appear);
    valued(args(), "wait-for-gone", *gone);
    args().push_back(fmt::format("--wait-timeout={}", wait));
    return {};
  }

  // The order matters: `timeout` assigns the limit and `wait_for` adds to it. The other way round,
  // the added time would be overwritten.
  Step timeout_and_wait_for() {
    if (auto t = timeout(); !t) return t;
    return wait_for();
  }

  Step modifiers() {
    auto list = f_.text_list("modifiers", {"shift", "meta", "cmd", "ctrl", "alt"});
    if (!list) return Refusal(list.error());
    for (const auto& m : *list) args().push_back("--modifiers=" + m);
    return {};
  }

  // The text after `--` isn't read as an option, even when it starts with a dash. No flag may be
  // added after this call. `value_text` chooses whether blank text is accepted.
  Step trailing(std::string_view field, bool value_text) {
    auto text = value_text ? f_.value_text(field) : f_.required_text(field);
    if (!text) return Refusal(text.error());
    args().push_back("--");
    args().push_back(std::move(*text));
    return {};
  }

  Step skills();
  Step snapshot();
  Step find();
  Step get_or_is();
  Step wait();
  Step wait_on_app();
  Step hover();
  Step drag();
  Step drag_end(std::string_view end, bool& was_ref);
  Step launch();
  Step screenshot();
  Step notification();
  Step run_rules();

  Fields f_;
  DesktopCommand out_;
};

// Moves the result out, so a builder serves for one call.
Read<DesktopCommand> Builder::build() {
  if (auto ran = run_rules(); !ran) return Refusal(ran.error());
  return std::move(out_);
}

Builder::Step Builder::skills() {
  // Names may hold letters, digits, `-` and `_`, so one with a slash, dot or space is refused.
  const auto guide = [](std::string_view s) {
    return std::ranges::all_of(
        s, [](char c) { return util::is_ascii_alnum(c) || c == '-' || c == '_'; });
  };
  out_.is_action = false;
  auto skill = f_.text("skill");
  if (!skill) return Refusal(skill.error());
  // Without `skill` the helper lists what it has. `reference` isn't read in this case, so sending
  // it alone is refused as an extra field.
  if (!*skill) {
    args().push_back("list");
    return {};
  }
  if (!guide(**skill)) return Refusal(CommandError::of(Case::NotGuide, "skill", **skill));
  auto reference = f_.text("reference");
  if (!reference) return Refusal(reference.error());
  if (*reference && !guide(**reference))
    return Refusal(CommandError::of(Case::NotGuide, "reference", **reference));
  args().push_back("get");
  args().push_back(**skill);
  if (*reference) args().push_back(**reference);
  return {};
}

Builder::Step Builder::snapshot() {
  out_.is_action = false;
  if (auto t = root_or_target(); !t) return t;
  if (auto s = surface(); !s) return s;
  bool flags[4] = {};
  // Names and flags belong together by position, and the code below uses the numbers 0 to 3. A new
  // name has to keep this order.
  const std::string_view names[4] = {"all", "skeleton", "include_bounds", "force_electron_a11y"};
  for (int i = 0; i < 4; ++i) {
    auto flag = f_.flag(names[i]);
    if (!flag) return Refusal(flag.error());
    flags[i] = *flag;
  }
  auto depth = f_.count("max_depth", 50);
  if (!depth) return Refusal(depth.error());
  // The one flag that works in reverse: leaving out `all` adds `--interactive-only`, and
  // `"all":true` leaves it off.
  if (!flags[0]) args().push_back("--interactive-only");
  args().push_back("--compact");
  if (flags[1]) args().push_back("--skeleton");
  if (flags[2]) args().push_back("--include-bounds");
  if (flags[3]) args().push_back("--force-electron-a11y");
  valued(args(), "max-depth", *depth);
  return timeout_and_wait_for();
}

// Needs at least one thing to search by. The flags and limits after that only shape the result and
// don't count.
Builder::Step Builder::find() {
  out_.is_action = false;
  if (auto t = root_or_target(); !t) return t;
  if (auto s = surface(); !s) return s;
  bool any = false;
  // Pairs a request field with the helper's flag; `native_id` is the one whose spelling differs.
  const std::pair<std::string_view, std::string_view> texts[] = {{"role", "role"},
                                                                 {"name", "name"},
                                                                 {"value", "value"},
                                                                 {"text", "text"},
                                                                 {"description", "description"},
                                                                 {"native_id", "native-id"}};
  for (const auto& [field, flag] : texts) {
    auto value = f_.text(field);
    if (!value) return Refusal(value.error());
    any = any || value->has_value();
    valued(args(), flag, *value);
  }
  auto states = f_.text_list("state");
  if (!states) return Refusal(states.error());
  for (const auto& s : *states) args().push_back("--state=" + s);
  // Both sources must be empty for the refusal, so `state` alone is a valid search.
  if (!any && states->empty()) return Refusal(CommandError::of(Case::FindNeedsCriteria));
  const std::pair<std::string_view, std::string_view> flags[] = {
      {"exact", "--exact"}, {"count_only", "--count"}, {"first", "--first"}, {"last", "--last"}};
  for (const auto& [field, arg] : flags) {
    auto flag = f_.flag(field);
    if (!flag) return Refusal(flag.error());
    if (*flag) args().emplace_back(arg);
  }
  auto nth = f_.count("nth", 10000);
  if (!nth) return Refusal(nth.error());
  valued(args(), "nth", *nth);
  auto limit = f_.count("limit", 10000);
  if (!limit) return Refusal(limit.error());
  valued(args(), "limit", *limit);
  // Only the plain timeout is read here, so `wait_for` on a `find` is left in the map and refused.
  return timeout();
}

Builder::Step Builder::get_or_is() {
  out_.is_action = false;
  if (auto r = ref(); !r) return r;
  const bool get = name() == "get";
  auto property =
      get ? f_.choice("property", {"text", "value", "title", "bounds", "role", "states"})
          : f_.choice("property",
                      {"visible", "enabled", "checked", "focused", "expanded", "selected"});
  if (!property) return Refusal(property.error());
  valued(args(), "property", *property);
  // Without a property the password check applies too, as it does for `text` and `value`; `title`,
  // `bounds`, `role` and `states` leave it off. The test for an empty property stands first,
  // because the others read through it.
  if (get) out_.checks_password_field = !*property || **property == "text" || **property == "value";
  return {};
}

// Three forms, tried in this order: a fixed time, a ref, an app. Each reads its own fields only,
// so mixing them, such as `ms` with `app`, leaves a field over and is refused.
Builder::Step Builder::wait() {
  out_.is_action = false;
  auto ms = f_.count("ms", 30000);
  if (!ms) return Refusal(ms.error());
  if (*ms) {
    out_.time_limit = limit_of(**ms);
    args().push_back(std::to_string(**ms));
    return {};
  }
  auto element = f_.ref("ref");
  if (!element) return Refusal(element.error());
  if (!*element) return wait_on_app();
  out_.target = {DesktopTarget::Kind::Ref, **element};
  args().push_back("--element=" + **element);
  auto predicate = f_.choice("predicate", {"exists", "enabled", "visible", "actionable", "value"});
  if (!predicate) return Refusal(predicate.error());
  valued(args(), "predicate", *predicate);
  auto value = f_.text("value");
  if (!value) return Refusal(value.error());
  valued(args(), "value", *value);
  auto action = f_.choice("action", {"click", "type", "set-value", "clear"});
  if (!action) return Refusal(action.error());
  valued(args(), "action", *action);
  // The default is written out as `--timeout=10000`, and the matching limit is 20 seconds, so the
  // helper can answer that time ran out before the run itself is cut off.
  auto timeout = f_.count("timeout_ms", 30000);
  if (!timeout) return Refusal(timeout.error());
  out_.time_limit = limit_of(timeout->value_or(10000));
  args().push_back(fmt::format("--timeout={}", timeout->value_or(10000)));
  return {};
}

// Reads the fields that choose what to wait for before deciding, then accepts four shapes: a text,
// an event, a window title, or a menu opening or closing. Any other mix is refused with the list
// of what is possible.
Builder::Step Builder::wait_on_app() {
  auto app = f_.text("app");
  if (!app) return Refusal(app.error());
  if (!*app) return Refusal(CommandError::of(Case::WaitNeeds));
  out_.target = {DesktopTarget::Kind::App, **app};
  auto text = f_.text("text");
  if (!text) return Refusal(text.error());
  auto title = f_.text("window_title");
  if (!title) return Refusal(title.error());
  auto event =
      f_.choice("event", {"window-opened", "window-closed", "app-launched", "app-terminated",
                          "focus-changed", "surface-appeared", "surface-dismissed"});
  if (!event) return Refusal(event.error());
  auto menu = f_.flag("menu");
  if (!menu) return Refusal(menu.error());
  auto menu_closed = f_.flag("menu_closed");
  if (!menu_closed) return Refusal(menu_closed.error());
  const bool has_text = text->has_value(), has_title = title->has_value(),
             has_event = event->has_value();
  if (has_text && !has_title && !has_event && !*menu && !*menu_closed) {
    // `count` is read only for a text wait; with an event or a title it stays in the map and is
    // refused as extra.
    auto count = f_.count("count", 10000);
    if (!count) return Refusal(count.error());
    valued(args(), "text", *text);
    valued(args(), "count", *count);
  } else if (has_event && !has_text && !*menu && !*menu_closed) {
    // An event is the one shape that may be combined, with a window title, a window id or both.
    auto window = f_.text("window_id");
    if (!window) return Refusal(window.error());
    valued(args(), "event", *event);
    valued(args(), "window", *title);
    valued(args(), "window-id", *window);
  } else if (has_title && !has_text && !has_event && !*menu && !*menu_closed) {
    // A title alone uses the same `--window` flag as the title beside an event.
    valued(args(), "window", *title);
  } else if (!has_text && !has_title && !has_event && *menu != *menu_closed) {
    // Reached only when exactly one of the two menu flags is true, so testing `menu` tells which.
    args().push_back(*menu ? "--menu" : "--menu-closed");
  } else {
    return Refusal(CommandError::of(Case::WaitOnAppNeeds));
  }
  auto timeout = f_.count("timeout_ms", 30000);
  if (!timeout) return Refusal(timeout.error());
  out_.time_limit = limit_of(timeout->value_or(10000));
  args().push_back("--app=" + **app);
  args().push_back(fmt::format("--timeout={}", timeout->value_or(10000)));
  return {};
}

// A ref wins over a point: when it is given, `x` and `y` aren't read, and sending them as well is
// refused as extra.
Builder::Step Builder::hover() {
  args().push_back("--headed");
  if (auto t = timeout(); !t) return t;
  auto element = f_.ref("ref");
  if (!element) return Refusal(element.error());
  if (*element) {
    out_.target = {DesktopTarget::Kind::Ref, **element};
    args().push_back(**element);
    return {};
  }
  auto point = f_.point("x", "y");
  // Replaces the error from `point`, so a missing `y` and a `y` of the wrong type both say what a
  // hover needs.
  if (!point) return Refusal(CommandError::of(Case::HoverNeeds));
  args().push_back("--xy=" + point_text(*point));
  return {};
}

// Reads one end of a drag, a ref or a point. `end` is "from" or "to" and forms both field and flag
// names: `from_x` and `from_y` of 1 and 2 give `--from-xy=1,2`.
Builder::Step Builder::drag_end(std::string_view end, bool& was_ref) {
  auto element = f_.ref(end);
  if (!element) return Refusal(element.error());
  if (*element) {
    was_ref = true;
    // The first ref found becomes the target and the next one the second ref. When the drag starts
    // at a point and ends on a ref, that end ref is the target.
    if (out_.target.kind == DesktopTarget::Kind::None)
      out_.target = {DesktopTarget::Kind::Ref, **element};
    else
      out_.second_ref = **element;
    args().push_back(fmt::format("--{}={}", end, **element));
    return {};
  }
  auto point = f_.point(fmt::format("{}_x", end), fmt::format("{}_y", end));
  if (!point) return Refusal(CommandError::of(Case::DragNeeds, std::string(end)));
  out_.points.push_back(*point);
  args().push_back(fmt::format("--{}-xy={}", end, point_text(*point)));
  return {};
}

Builder::Step Builder::drag() {
  args().push_back("--headed");
  bool from_ref = false, to_ref = false;
  // `from` must be read before `to`: with two refs, this makes the starting one the target.
  if (auto from = drag_end("from", from_ref); !from) return from;
  if (auto to = drag_end("to", to_ref); !to) return to;
  auto duration = f_.count("duration_ms", 30000);
  if (!duration) return Refusal(duration.error());
  valued(args(), "duration", *duration);
  auto delay = f_.count("drop_delay_ms", 30000);
  if (!delay) return Refusal(delay.error());
  valued(args(), "drop-delay", *delay);
  return timeout_and_wait_for();
}

Builder::Step Builder::launch() {
  auto app = f_.required_text("app");
  if (!app) return Refusal(app.error());
  // Accepts a plain app name only. "/usr/bin/x" and "C:\\x" are refused for the slash, and "..",
  // "~x" and "-x" for their first character.
  if (app->find_first_of("/\\") != std::string::npos || app->starts_with('.') ||
      app->starts_with('~') || app->starts_with('-'))
    return Refusal(CommandError::of(Case::LaunchPath, {}, *app));
  out_.target = {DesktopTarget::Kind::App, *app};
  auto activate = f_.flag("activate");
  if (!activate) return Refusal(activate.error());
  if (*activate) args().push_back("--activate");
  auto ms = f_.count("timeout_ms", 30000);
  if (!ms) return Refusal(ms.error());
  // Here the flag is `--timeout`, not the `--timeout-ms` of the shared `timeout` step, so that
  // step can't be used instead.
  if (*ms) {
    out_.time_limit = limit_of(**ms);
    valued(args(), "timeout", *ms);
  }
  // Everything before this is an option, and the name after it is taken as it stands.
  args().push_back("--");
  args().push_back(*app);
  return {};
}

// Either a screen by number or an app or window. A screen leaves the target at its starting value.
Builder::Step Builder::screenshot() {
  out_.is_action = false;
  auto screen = f_.count("screen", 64);
  if (!screen) return Refusal(screen.error());
  if (!*screen) return app_or_window();
  // Without this test the fields would be refused as extra ones; here the refusal explains the
  // choice.
  if (f_.contains("app") || f_.contains("window_id"))
    return Refusal(CommandError::of(Case::ScreenshotTarget));
  valued(args(), "screen", *screen);
  return {};
}

// Shared by dismissing a notification and acting on it. The app is required along with the index
// and is kept in `notification_app` as well as passed to the helper.
Builder::Step Builder::notification() {
  out_.needs_personal_data = true;
  auto index = f_.count("index", 10000);
  if (!index) return Refusal(index.error());
  // Counting starts at 1, so 0 is refused like a missing index.
  if (!*index || **index == 0) return Refusal(CommandError::of(Case::NeedsIndex));
  auto app = f_.required_text("expected_app");
  if (!app) return Refusal(app.error());
  out_.notification_app = *app;
  args().push_back("--headed");
  args().push_back(std::to_string(**index));
  args().push_back("--expected-app=" + *app);
  return {};
}

// Picks the rule by name. Most branches return the result of their last step, so an error from it
// goes up as it is. `c` refers to the name inside `out_`, which must not be changed or moved while
// this runs.
Builder::Step Builder::run_rules() {
  const std::string& c = name();
  if (c == "status" || c == "version" || c == "permissions" || c == "list-apps" ||
      c == "list-displays") {
    out_.is_action = false;
    return {};
  }
  if (c == "skills") return skills();
  if (c == "list-windows") {
    out_.is_action = false;
    auto app = f_.text("app");
    if (!app) return Refusal(app.error());
    // The app becomes the target but isn't added to the arguments, unlike in `list-surfaces`
    // below.
    if (*app) out_.target = {DesktopTarget::Kind::App, **app};
    return {};
  }
  if (c == "list-surfaces") {
    out_.is_action = false;
    auto app = f_.required_text("app");
    if (!app) return Refusal(app.error());
    out_.target = {DesktopTarget::Kind::App, *app};
    args().push_back("--app=" + *app);
    return {};
  }
  if (c == "snapshot") return snapshot();
  if (c == "find") return find();
  if (c == "get" || c == "is") return get_or_is();
  if (c == "wait") return wait();
  if (c == "click" || c == "right-click") {
    if (auto r = ref(); !r) return r;
    auto physical = f_.flag("physical");
    if (!physical) return Refusal(physical.error());
    // The same `--headed` that `double-click` and `drag` pass each time is the caller's choice
    // here.
    if (*physical) args().push_back("--headed");
    return timeout_and_wait_for();
  }
  if (c == "focus" || c == "check" || c == "uncheck" || c == "toggle" || c == "expand" ||
      c == "collapse" || c == "scroll-to" || c == "clear") {
    // Of these eight only `clear` changes the content of a field, so only it asks for the password
    // check.
    out_.checks_password_field = c == "clear";
    if (auto r = ref(); !r) return r;
    return timeout_and_wait_for();
  }
  if (c == "set-value" || c == "select" || c == "type") {
    // `set-value` and `type` enter text and ask for the password check; `select` doesn't.
    out_.checks_password_field = c != "select";
    if (auto r = ref(); !r) return r;
    auto value = f_.value_text(c == "type" ? "text" : "value");
    if (!value) return Refusal(value.error());
    if (auto t = timeout_and_wait_for(); !t) return t;
    // The value was read above but is added last, because an option placed after `--` would be
    // taken as text. A value of "-5" thus arrives as a value.
    args().push_back("--");
    args().push_back(std::move(*value));
    return {};
  }
  if (c == "scroll") {
    if (auto r = ref(); !r) return r;
    auto direction = f_.choice("direction", {"up", "down", "left", "right"});
    if (!direction) return Refusal(direction.error());
    valued(args(), "direction", *direction);
    auto amount = f_.count("amount", 100);
    if (!amount) return Refusal(amount.error());
    valued(args(), "amount", *amount);
    return timeout_and_wait_for();
  }
  if (c == "double-click" || c == "triple-click") {
    if (auto r = ref(); !r) return r;
    args().push_back("--headed");
    return timeout_and_wait_for();
  }
  if (c == "hover") return hover();
  if (c == "drag") return drag();
  if (c == "mouse-move" || c == "mouse-click" || c == "mouse-wheel") {
    auto point = f_.point("x", "y");
    if (!point) return Refusal(point.error());
    args().push_back("--headed");
    // A move ends here: `button`, `count` and `modifiers` are never read for it and so are refused
    // as extra.
    if (c == "mouse-move") {
      args().push_back("--xy=" + point_text(*point));
      return {};
    }
    out_.points.push_back(*point);
    if (c == "mouse-click") {
      args().push_back("--xy=" + point_text(*point));
      auto button = f_.choice("button", {"left", "right", "middle"});
      if (!button) return Refusal(button.error());
      valued(args(), "button", *button);
      auto count = f_.count("count", 3);
      if (!count) return Refusal(count.error());
      valued(args(), "count", *count);
    } else {
      // The wheel passes its point as two flags, while a click and a move use a single `--xy`.
      args().push_back("--x=" + helper_number(point->first));
      args().push_back("--y=" + helper_number(point->second));
      // Both amounts are optional and may be negative: a `dy` of -3 gives `--dy=-3`.
      for (std::string_view field : {"dx", "dy"}) {
        auto d = f_.number(field);
        if (!d) return Refusal(d.error());
        if (*d) args().push_back(fmt::format("--{}={}", field, helper_number(**d)));
      }
    }
    return modifiers();
  }
  if (c == "press") {
    if (auto t = app_or_window(); !t) return t;
    auto key = f_.required_text("key");
    if (!key) return Refusal(key.error());
    // Kept in the command as well as in the arguments, so the key can be read without searching
    // the argument list.
    out_.key = *key;
    args().push_back("--");
    args().push_back(*key);
    return {};
  }
  if (c == "launch") return launch();
  if (c == "close-app") {
    auto app = f_.required_text("app");
    if (!app) return Refusal(app.error());
    out_.target = {DesktopTarget::Kind::App, *app};
    args().push_back("--");
    args().push_back(*app);
    return {};
  }
  if (c == "focus-window" || c == "minimize" || c == "maximize" || c == "restore")
    return app_or_window();
  if (c == "move-window" || c == "resize-window") {
    if (auto t = app_or_window(); !t) return t;
    const bool move = c == "move-window";
    // Both fields are required, and their names double as flag names. They are checked only for
    // being finite numbers, so an `x` of -100 passes.
    for (std::string_view field : move ? std::array<std::string_view, 2>{"x", "y"}
                                       : std::array<std::string_view, 2>{"width", "height"}) {
      auto n = f_.required_number(field);
      if (!n) return Refusal(n.error());
      args().push_back(fmt::format("--{}={}", field, helper_number(*n)));
    }
    return {};
  }
  if (c == "screenshot") return screenshot();
  if (c == "clipboard-get") {
    out_.is_action = false;
    out_.needs_personal_data = true;
    auto format = f_.choice("format", {"text", "file-urls"});
    if (!format) return Refusal(format.error());
    valued(args(), "format", *format);
    return {};
  }
  if (c == "clipboard-set") {
    out_.needs_personal_data = true;
    // With true, blank text is allowed, so the clipboard can be set to an empty string.
    return trailing("text", true);
  }
  if (c == "clipboard-clear") {
    out_.needs_personal_data = true;
    return {};
  }
  if (c == "list-notifications") {
    out_.is_action = false;
    out_.needs_personal_data = true;
    for (std::string_view field : {"app", "text"}) {
      auto value = f_.text(field);
      if (!value) return Refusal(value.error());
      valued(args(), field, *value);
    }
    auto limit = f_.count("limit", 1000);
    if (!limit) return Refusal(limit.error());
    valued(args(), "limit", *limit);
    auto physical = f_.flag("physical");
    if (!physical) return Refusal(physical.error());
    if (*physical) args().push_back("--headed");
    return {};
  }
  if (c == "dismiss-notification") return notification();
  if (c == "notification-action") {
    // Its arguments, flags included, must be complete first, because the action's name follows
    // after `--`.
    if (auto n = notification(); !n) return n;
    return trailing("action", false);
  }
  // dismiss-all-notifications, the last of the names.
  out_.needs_personal_data = true;
  args().push_back("--headed");
  auto app = f_.text("app");
  if (!app) return Refusal(app.error());
  // The app is optional here. When it is absent, `notification_app` is empty and no `--app` is
  // passed.
  out_.notification_app = *app;
  valued(args(), "app", *app);
  return {};
}

}  // namespace

// Tests the form alone: `@`, then letters, digits, `-`, `_` and at least one colon. "@s1:e1"
// passes, while "@e1" and "s1:e1" don't.
bool is_element_ref(std::string_view text) {
  if (!text.starts_with('@')) return false;
  const auto rest = text.substr(1);
  return rest.find(':') != std::string_view::npos && std::ranges::all_of(rest, [](char c) {
           return util::is_ascii_alnum(c) || c == '-' || c == ':' || c == '_';
         });
}

// Writes the shortest digits that read back as the same number, without an exponent: 2.0 gives "2"
// and 0.5 gives "0.5". The buffer is this large because fixed form can need 309 digits before the
// point, or well over 300 after it.
std::string helper_number(double value) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

// Absent and null both mean false. Only true and false are accepted, so 1 and "yes" are refused,
// with the value quoted as JSON. The field is removed in each case where it was present.
std::expected<bool, CommandError> read_flag(json::object& request, std::string_view field) {
  auto it = request.find(field);
  if (it == request.end()) return false;
  json::value value = std::move(it->value());
  request.erase(it);
  if (value.is_null()) return false;
  if (value.is_bool()) return value.as_bool();
  return Refusal(CommandError::of(Case::NotFlag, std::string(field), util::json_compact(value)));
}

// Call this after the fields have been read, since it treats whatever remains as unknown. It names
// one field even if several are left; which one needn't follow the order of the request, because
// an erase moves the last entry into the gap.
std::optional<CommandError> check_leftover_fields(const json::object& request,
                                                  std::string_view command) {
  if (request.empty()) return std::nullopt;
  return CommandError::of_command(Case::ExtraField, std::string(command),
                                  std::string(request.begin()->key()));
}

// Takes the request by value, because reading empties it and the caller's own copy must keep its
// fields.
std::expected<DesktopCommand, CommandError> build_helper_args(json::value request) {
  if (!request.is_object()) return Refusal(CommandError::of(Case::NotObject));
  json::object& map = request.as_object();
  // `fields` and the builder below both refer to this same map, so the leftover check sees what
  // either of them removed. `command` is taken here and is therefore not left over.
  Fields fields(map);
  auto command = fields.required_text("command");
  if (!command) return Refusal(command.error());
  // The rules depend on this test: `run_rules` treats a name it doesn't recognise as the last
  // command in the list.
  if (std::ranges::find(kCommands, std::string_view(*command)) == kCommands.end())
    return Refusal(CommandError::of(Case::UnknownCommand, {}, *command));
  Builder builder(map, *command);
  auto built = builder.build();
  if (!built) return Refusal(built.error());
  // Checked only once the rules have succeeded, so a wrong value in a known field is reported
  // before an extra field.
  if (auto leftover = check_leftover_fields(map, *command)) return Refusal(*leftover);
  return built;
}

// Builds the steps before any can run, so one bad step refuses the whole list. An empty list gives
// an empty result and no error. `batch` isn't among the known commands, so a batch inside a batch
// is refused as unknown.
std::expected<std::vector<DesktopCommand>, CommandError> prepare_batch_steps(
    const json::array& steps) {
  std::vector<DesktopCommand> out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto step = build_helper_args(steps[i]);
    if (!step) {
      // Steps are numbered from 1 in the error: the first entry, at index 0, is step 1.
      step.error().step = i + 1;
      return Refusal(std::move(step.error()));
    }
    // Tested after the build, so a screenshot step with wrong fields is refused for those first.
    if (step->command == "screenshot") {
      auto alone = CommandError::of(Case::BatchScreenshot);
      alone.step = i + 1;
      return Refusal(std::move(alone));
    }
    out.push_back(std::move(*step));
  }
  return out;
}

}  // namespace rovedizi::computer_use
