/*
 * Turns running applications, an application's tree and the outcome of an action into the text and
 * JSON a caller sees, and checks an action request before anything acts on it. render_tree numbers
 * rows by position, and that number is what a request sends back as its element index.
 * validate_app_action fills one AppAction or stops at the first problem with a RequestError, and
 * app_action_label words the accepted action. Nothing here drives a backend or keeps state between
 * calls.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/devices/computer_use/apps.h"
#include "engine/devices/computer_use/geometry.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/json_write.h"
#include "util/lower_case.h"
#include "util/utf8.h"

namespace rovedizi::computer_use {

namespace json = boost::json;

namespace {

constexpr std::size_t kValueLimit = 300;
// Largest scroll amount, itself included: 20 passes and 21 is refused.
constexpr std::uint32_t kPageLimit = 20;

using util::ascii_lower;

// The first `limit` characters of `value` with line feeds written as \n, and the cut count.
std::string shown_value(std::string_view value) {
  std::string out;
  // `offset` advances in bytes and `count` in characters; stepping by the decoded length keeps the
  // cut from splitting a multi-byte character.
  std::size_t count = 0, offset = 0;
  for (; offset < value.size() && count < kValueLimit; ++count) {
    const auto decoded = util::decode_at(value, offset);
    // A raw line feed would break the one-row-per-element layout; its two-character escape still
    // counts as one towards the limit.
    if (decoded.code_point == U'\n')
      out += "\\n";
    else
      out.append(value.substr(offset, decoded.length));
    offset += decoded.length;
  }
  // The remainder is counted in characters too: 301 letters give 300 shown and (+1 chars), while
  // exactly 300 leave 0 and no suffix.
  const std::size_t rest = util::scalar_count(value.substr(offset));
  out = "\"" + out + "\"";
  if (rest > 0) out += fmt::format(" …(+{} chars)", rest);
  return out;
}

// Accepts a whole number or its decimal text: 12, " 12" and "+12" all give 12. Negative numbers,
// fractions, booleans and other JSON kinds give nullopt, which the caller reports as a bad index.
std::optional<std::size_t> element_number(const json::value& v) {
  if (v.is_uint64()) return static_cast<std::size_t>(v.as_uint64());
  if (v.is_int64()) {
    if (v.as_int64() < 0) return std::nullopt;
    return static_cast<std::size_t>(v.as_int64());
  }
  if (v.is_string()) {
    std::string_view text = util::trim(v.as_string());
    if (text.starts_with('+')) text.remove_prefix(1);
    // Eighteen digits stay below 10^18, so the sum below cannot wrap a 64-bit size. Leading zeros
    // count towards the length.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace

// Pairs each application with its lower-case name, so folding runs once per entry and not in every
// comparison. The key is a new string made before emplace_back moves the application, so it is
// read from an intact name.
void order_apps(std::vector<RunningApp>& apps) {
  std::vector<std::pair<std::string, RunningApp>> keyed;
  keyed.reserve(apps.size());
  for (auto& app : apps)
    keyed.emplace_back(util::unicode_lower_full(app.identity.name), std::move(app));
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    // Differing flags decide at once; the name matters only between entries with the same flag.
    if (a.second.active != b.second.active) return a.second.active;
    return a.first < b.first;
  });
  for (std::size_t i = 0; i < apps.size(); ++i) apps[i] = std::move(keyed[i].second);
}

std::string render_app_list(const std::vector<RunningApp>& apps) {
  std::string out;
  for (const auto& app : apps) {
    out += app.identity.name;
    if (app.identity.bundle_id) out += " (" + *app.identity.bundle_id + ")";
    if (app.active) out += " — active";
    if (off_limits_reason(app.identity)) out += " — off limits";
    out += "\n";
  }
  // The leading line feed makes a blank line after the rows, and it is there for an empty list as
  // well.
  out +=
      "\nOther installed apps can be opened by name with get_app_state; they start in the "
      "background.";
  return out;
}

std::string render_tree(const std::vector<AppElement>& elements, std::size_t omitted) {
  std::string out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    // Two spaces per level follow the separating space, so depth 2 puts five spaces between number
    // and role.
    out += fmt::format("{} {}{}", i, std::string(e.depth * 2, ' '), e.role);
    if (!e.label.empty()) out += " \"" + e.label + "\"";
    // Tested before the value, so a secure field's content stays out of the text even when the
    // element carries one.
    if (e.secure)
      out += " (password)";
    else if (e.value && !e.value->empty())
      out += " = " + shown_value(*e.value);
    std::vector<std::string_view> states;
    if (!e.enabled) states.push_back("disabled");
    if (e.focused) states.push_back("focused");
    if (e.selected) states.push_back("selected");
    if (!states.empty()) out += fmt::format(" ({})", fmt::join(states, ", "));
    if (!e.actions.empty()) out += fmt::format(" [{}]", fmt::join(e.actions, ", "));
    out += "\n";
  }
  if (omitted > 0)
    out += fmt::format(
        "… {} more elements not listed; scroll or use a more specific part of the "
        "window\n",
        omitted);
  return out;
}

json::object app_window_reply(const AppOutcome& o) {
  // Keeps the key in the reply with a JSON null when the optional is empty, so readers still find
  // it.
  const auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? json::value(*t) : json::value(nullptr);
  };
  json::object reply;
  reply["app"] = o.app;
  reply["appId"] = text_or_null(o.app_id);
  reply["window"] = text_or_null(o.window);
  reply["action"] = text_or_null(o.action);
  reply["windowChanged"] = o.window_changed ? json::value(*o.window_changed) : json::value(nullptr);
  reply["note"] = o.note;
  reply["tree"] = o.tree;
  // Size and image go in together or not at all; image bytes with a zero width count as no image.
  if (o.png && o.image_width > 0) {
    json::object size;
    size["width"] = o.image_width;
    size["height"] = o.image_height;
    reply["imageSize"] = std::move(size);
    json::object image;
    image["mimeType"] = "image/png";
    image["data"] = util::base64_encode(*o.png);
    reply["image"] = std::move(image);
  }
  return reply;
}

std::expected<AppAction, RequestError> validate_app_action(const AppActionRequest& r) {
  using Kind = AppCommand::Kind;
  using Case = RequestError::Case;
  const auto refuse = [](RequestError error) { return std::unexpected(std::move(error)); };
  const auto needs = [&](std::string_view action, std::string_view field) {
    return refuse(RequestError::of(Case::AppActionNeeds, std::string(action), std::string(field)));
  };
  const std::string name = ascii_lower(util::trim(r.action));
  constexpr std::array<std::string_view, 6> kNames = {
      "click", "scroll", "set_value", "type_text", "press_key", "perform_secondary_action"};
  // Rejecting unknown names here lets the last branch below stand for perform_secondary_action
  // without a test of its own.
  if (std::ranges::find(kNames, name) == kNames.end()) {
    return refuse(RequestError::of(Case::UnknownAppAction, name));
  }
  AppAction out;
  // Only the actions that address an element read `element_index`.
  std::optional<std::size_t> element;
  const auto read_element = [&]() -> std::expected<void, RequestError> {
    // A JSON null counts as a missing field; whether an index was required is decided later by
    // each action.
    if (!r.element_index || r.element_index->is_null()) return {};
    element = element_number(*r.element_index);
    if (!element)
      return refuse(RequestError::of(Case::BadElementIndex, util::json_compact(*r.element_index)));
    return {};
  };
  // Runs before the target check, so an index of -1 is reported as a bad index and not as a
  // missing target.
  if (name != "type_text" && name != "press_key") {
    if (auto read = read_element(); !read) return refuse(std::move(read.error()));
  }
  const auto target = [&]() -> std::expected<void, RequestError> {
    // Exactly one way of aiming is accepted: an index with neither coordinate, or both coordinates
    // with no index. An index plus x alone fits neither test and is refused.
    if (element && !r.x && !r.y) {
      out.element = element;
      return {};
    }
    if (!element && r.x && r.y) {
      out.point = std::pair{*r.x, *r.y};
      return {};
    }
    return refuse(RequestError::of(Case::NeedsTarget, name));
  };
  if (name == "click") {
    out.kind = Kind::click;
    if (auto t = target(); !t) return refuse(std::move(t.error()));
    if (r.button) {
      const std::string button = ascii_lower(*r.button);
      if (button == "left")
        out.command.button = MouseButton::left;
      else if (button == "right")
        out.command.button = MouseButton::right;
      else if (button == "middle")
        out.command.button = MouseButton::middle;
      else
        return refuse(RequestError::of(Case::BadButton, button));
    }
    if (r.clicks) {
      if (*r.clicks != 1 && *r.clicks != 2) return refuse(RequestError::of(Case::BadClicks));
      out.command.clicks = *r.clicks;
    }
  } else if (name == "scroll") {
    out.kind = Kind::scroll;
    if (auto t = target(); !t) return refuse(std::move(t.error()));
    // An absent direction becomes empty text, matches none of the words and ends in the same
    // refusal as an unknown one.
    const std::string direction = r.direction ? ascii_lower(*r.direction) : "";
    if (direction == "up")
      out.command.direction = ScrollDirection::up;
    else if (direction == "down")
      out.command.direction = ScrollDirection::down;
    else if (direction == "left")
      out.command.direction = ScrollDirection::left;
    else if (direction == "right")
      out.command.direction = ScrollDirection::right;
    else
      return refuse(RequestError::of(Case::NoDirection));
    if (r.amount) {
      if (*r.amount < 1 || *r.amount > kPageLimit)
        return refuse(RequestError::over(Case::Pages, kPageLimit));
      out.command.amount = *r.amount;
    }
  } else if (name == "set_value") {
    out.kind = Kind::set_value;
    if (!element) return needs("set_value", "element_index");
    out.element = element;
    // Only scalars can become a field's text. An empty string passes, and a number takes its JSON
    // form.
    if (!r.value || r.value->is_null() || r.value->is_array() || r.value->is_object())
      return needs("set_value", "value");
    if (r.value->is_bool())
      out.command.text = r.value->as_bool() ? "true" : "false";
    else if (r.value->is_string())
      out.command.text = std::string(r.value->as_string());
    else
      out.command.text = util::json_compact(*r.value);
  } else if (name == "type_text") {
    out.kind = Kind::type_text;
    if (!r.text || r.text->empty()) return refuse(RequestError::of(Case::EmptyAppText));
    // The limit applies to characters, not bytes, so accented text is not cut short.
    if (util::scalar_count(*r.text) > kTypeLimit)
      return refuse(RequestError::over(Case::TextPerCall, kTypeLimit));
    out.command.text = *r.text;
  } else if (name == "press_key") {
    out.kind = Kind::press_key;
    if (!r.key) return needs("press_key", "key");
    auto chord = parse_key(*r.key);
    if (!chord) return refuse(std::move(chord.error()));
    out.command.chord = std::move(*chord);
  } else {  // perform_secondary_action
    out.kind = Kind::secondary;
    if (!element) return needs("perform_secondary_action", "element_index");
    out.element = element;
    // Trimming serves only to detect a blank name; the command receives the name as it was given.
    if (!r.secondary_action || util::trim(*r.secondary_action).empty())
      return refuse(RequestError::of(Case::NoSecondaryAction));
    out.command.text = *r.secondary_action;
  }
  // Set once for all branches, so the action and its command agree on the kind.
  out.command.kind = out.kind;
  return out;
}

std::string app_action_label(const AppAction& a, const std::string& app) {
  using Kind = AppCommand::Kind;
  const std::string target = a.element ? fmt::format("element {}", *a.element)
                                       : fmt::format("({}, {})", number_text(a.point->first),
                                                     number_text(a.point->second));
  switch (a.kind) {
    case Kind::click: {
      const std::string_view prefix = a.command.button == MouseButton::right    ? "right-"
                                      : a.command.button == MouseButton::middle ? "middle-"
                                                                                : "";
      return fmt::format("{}{} {} in {}", prefix, a.command.clicks == 2 ? "double-click" : "click",
                         target, app);
    }
    // The element is dereferenced unchecked here and for set_value, because validation refuses
    // both actions without an index.
    case Kind::secondary:
      return fmt::format("{} on element {} in {}", a.command.text, *a.element, app);
    case Kind::set_value:
      return fmt::format("set element {} in {}", *a.element, app);
    case Kind::type_text:
      return fmt::format("type {} characters in {}", util::scalar_count(a.command.text), app);
    case Kind::press_key:
      return fmt::format("press {} in {}", a.command.chord->text, app);
    case Kind::scroll: {
      // Indexed by the enumerator's value, so the words must stay in the order of ScrollDirection.
      constexpr std::string_view kWords[] = {"up", "down", "left", "right"};
      return util::unicode_lower_full(fmt::format(
          "scroll {} {} at {} in {}", kWords[static_cast<std::size_t>(a.command.direction)],
          a.command.amount, target, app));
    }
  }
  return {};
}

}  // namespace rovedizi::computer_use
