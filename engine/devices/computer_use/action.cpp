#include "engine/devices/computer_use/action.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "engine/devices/computer_use/geometry.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::computer_use {

namespace {

constexpr std::uint32_t kScrollLimit = 20;
constexpr double kWaitLimit = 10;

using std::chrono::milliseconds;

// The request's given fields in their fixed order.
std::vector<std::string_view> given_fields(const ActionRequest& r) {
  std::vector<std::string_view> out;
  const auto add = [&](bool given, std::string_view name) {
    if (given) out.push_back(name);
  };
  add(r.x.has_value(), "x");
  add(r.y.has_value(), "y");
  add(r.to_x.has_value(), "to_x");
  add(r.to_y.has_value(), "to_y");
  add(r.button.has_value(), "button");
  add(r.clicks.has_value(), "clicks");
  add(r.direction.has_value(), "direction");
  add(r.amount.has_value(), "amount");
  add(r.text.has_value(), "text");
  add(r.keys.has_value(), "keys");
  add(r.seconds.has_value(), "seconds");
  add(r.width.has_value(), "width");
  add(r.height.has_value(), "height");
  return out;
}

std::vector<std::string_view> allowed_fields(std::string_view name) {
  if (name == "click") return {"x", "y", "button", "clicks"};
  if (name == "move") return {"x", "y"};
  if (name == "drag") return {"x", "y", "to_x", "to_y"};
  if (name == "scroll") return {"x", "y", "direction", "amount"};
  if (name == "type") return {"text"};
  if (name == "key") return {"keys"};
  if (name == "wait") return {"seconds"};
  return {"x", "y", "width", "height"};  // zoom
}

std::string point_text(double x, double y) {
  return fmt::format("({}, {})", number_text(x), number_text(y));
}

void tap(std::vector<InputEvent>& out, KeyName key) {
  out.push_back(KeyEvent{true, key});
  out.push_back(KeyEvent{false, key});
}

}  // namespace

std::expected<ScreenAction, RequestError> validate_action(const ActionRequest& r) {
  using Case = RequestError::Case;
  const auto refuse = [](RequestError error) { return std::unexpected(std::move(error)); };
  const std::string name = util::ascii_lower(util::trim(r.action));
  if (name == "screenshot") return refuse(RequestError::of(Case::ScreenshotIsNoAction));
  constexpr std::array<std::string_view, 8> kNames = {"click", "move", "drag", "scroll",
                                                      "type",  "key",  "wait", "zoom"};
  if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) {
    return refuse(RequestError::of(Case::UnknownAction, name));
  }
  const auto allowed = allowed_fields(name);
  for (std::string_view field : given_fields(r)) {
    if (std::find(allowed.begin(), allowed.end(), field) == allowed.end()) {
      return refuse(RequestError::of(Case::ForeignField, name, std::string(field)));
    }
  }
  const auto needs = [&](std::string_view field) {
    return refuse(RequestError::of(Case::ActionNeeds, name, std::string(field)));
  };
  const auto need_point = [&]() -> std::optional<std::string_view> {
    if (!r.x) return "x";
    if (!r.y) return "y";
    return std::nullopt;
  };
  if (name == "click") {
    if (auto missing = need_point()) return needs(*missing);
    ClickAction click{*r.x, *r.y, MouseButton::left, 1};
    if (r.button) {
      const std::string button = util::ascii_lower(*r.button);
      if (button == "left")
        click.button = MouseButton::left;
      else if (button == "right")
        click.button = MouseButton::right;
      else if (button == "middle")
        click.button = MouseButton::middle;
      else
        return refuse(RequestError::of(Case::BadButton, button));
    }
    if (r.clicks) {
      if (*r.clicks != 1 && *r.clicks != 2) return refuse(RequestError::of(Case::BadClicks));
      click.clicks = *r.clicks;
    }
    return click;
  }
  if (name == "move") {
    if (auto missing = need_point()) return needs(*missing);
    return MoveAction{*r.x, *r.y};
  }
  if (name == "drag") {
    if (auto missing = need_point()) return needs(*missing);
    if (!r.to_x) return needs("to_x");
    if (!r.to_y) return needs("to_y");
    return DragAction{*r.x, *r.y, *r.to_x, *r.to_y};
  }
  if (name == "scroll") {
    if (auto missing = need_point()) return needs(*missing);
    const std::string direction = r.direction ? util::ascii_lower(*r.direction) : "";
    ScrollAction scroll{*r.x, *r.y, ScrollDirection::down, 3};
    if (direction == "up")
      scroll.direction = ScrollDirection::up;
    else if (direction == "down")
      scroll.direction = ScrollDirection::down;
    else if (direction == "left")
      scroll.direction = ScrollDirection::left;
    else if (direction == "right")
      scroll.direction = ScrollDirection::right;
    else
      return refuse(RequestError::of(Case::NoDirection));
    if (r.amount) {
      if (*r.amount < 1 || *r.amount > kScrollLimit)
        return refuse(RequestError::over(Case::WheelSteps, kScrollLimit));
      scroll.amount = *r.amount;
    }
    return scroll;
  }
  if (name == "type") {
    if (!r.text || r.text->empty()) return refuse(RequestError::of(Case::EmptyTypeText));
    if (util::scalar_count(*r.text) > kTypeLimit)
      return refuse(RequestError::over(Case::TextPerAction, kTypeLimit));
    return TypeAction{*r.text};
  }
  if (name == "key") {
    if (!r.keys) return refuse(RequestError::of(Case::NoKeys));
    auto chord = parse_key(*r.keys);
    if (!chord) return refuse(std::move(chord.error()));
    return KeyAction{std::move(*chord)};
  }
  if (name == "wait") {
    const double seconds = r.seconds.value_or(1.0);
    if (!(seconds >= 0 && seconds <= kWaitLimit))
      return refuse(RequestError::over(Case::Seconds, kWaitLimit));
    return WaitAction{seconds};
  }
  if (auto missing = need_point()) return needs(*missing);
  if (!r.width) return needs("width");
  if (!r.height) return needs("height");
  return ZoomAction{*r.x, *r.y, *r.width, *r.height};
}

std::string describe_action(const ScreenAction& action) {
  struct Describe {
    std::string operator()(const ClickAction& c) const {
      const std::string_view button = c.button == MouseButton::right    ? "right "
                                      : c.button == MouseButton::middle ? "middle "
                                                                        : "";
      return fmt::format("{}{} at {}", button, c.clicks == 2 ? "double-click" : "click",
                         point_text(c.x, c.y));
    }
    std::string operator()(const MoveAction& m) const { return "move to " + point_text(m.x, m.y); }
    std::string operator()(const DragAction& d) const {
      return fmt::format("drag {} to {}", point_text(d.x, d.y), point_text(d.to_x, d.to_y));
    }
    std::string operator()(const ScrollAction& s) const {
      constexpr std::array<std::string_view, 4> kWords = {"Up", "Down", "Left", "Right"};
      return fmt::format("scroll {} {} at {}", kWords[static_cast<std::size_t>(s.direction)],
                         s.amount, point_text(s.x, s.y));
    }
    std::string operator()(const TypeAction& t) const {
      return fmt::format("type {} characters", util::scalar_count(t.text));
    }
    std::string operator()(const KeyAction& k) const { return "press " + k.chord.text; }
    std::string operator()(const WaitAction& w) const {
      return fmt::format("wait {} s", number_text(w.seconds));
    }
    std::string operator()(const ZoomAction& z) const {
      return fmt::format("zoom into {}x{} at {}", number_text(z.width), number_text(z.height),
                         point_text(z.x, z.y));
    }
  };
  return std::visit(Describe{}, action);
}

std::vector<InputEvent> plan_input(const ScreenAction& action, DisplayPoint from, DisplayPoint to) {
  std::vector<InputEvent> out;
  if (const auto* click = std::get_if<ClickAction>(&action)) {
    out.push_back(MoveEvent{from.x, from.y});
    out.push_back(PauseEvent{milliseconds(40)});
    for (std::uint8_t i = 0; i < click->clicks; ++i) {
      if (i > 0) out.push_back(PauseEvent{milliseconds(70)});
      out.push_back(ButtonEvent{click->button, true});
      out.push_back(PauseEvent{milliseconds(30)});
      out.push_back(ButtonEvent{click->button, false});
    }
  } else if (std::holds_alternative<MoveAction>(action)) {
    out.push_back(MoveEvent{from.x, from.y});
  } else if (std::holds_alternative<DragAction>(action)) {
    out.push_back(MoveEvent{from.x, from.y});
    out.push_back(PauseEvent{milliseconds(40)});
    out.push_back(ButtonEvent{MouseButton::left, true});
    out.push_back(PauseEvent{milliseconds(90)});
    for (std::int64_t k = 1; k <= 12; ++k) {
      out.push_back(
          MoveEvent{static_cast<std::int32_t>(from.x + k * (std::int64_t(to.x) - from.x) / 12),
                    static_cast<std::int32_t>(from.y + k * (std::int64_t(to.y) - from.y) / 12)});
      out.push_back(PauseEvent{milliseconds(12)});
    }
    out.push_back(PauseEvent{milliseconds(90)});
    out.push_back(ButtonEvent{MouseButton::left, false});
  } else if (const auto* scroll = std::get_if<ScrollAction>(&action)) {
    out.push_back(MoveEvent{from.x, from.y});
    out.push_back(PauseEvent{milliseconds(40)});
    ScrollEvent step;
    switch (scroll->direction) {
      case ScrollDirection::up:
        step = {1, 0};
        break;
      case ScrollDirection::down:
        step = {-1, 0};
        break;
      case ScrollDirection::left:
        step = {0, -1};
        break;
      case ScrollDirection::right:
        step = {0, 1};
        break;
    }
    for (std::uint32_t i = 0; i < scroll->amount; ++i) {
      out.push_back(step);
      out.push_back(PauseEvent{milliseconds(25)});
    }
  } else if (const auto* type = std::get_if<TypeAction>(&action)) {
    const std::string_view text = type->text;
    for (std::size_t i = 0; i < text.size();) {
      const auto decoded = util::decode_at(text, i);
      i += decoded.length;
      if (decoded.code_point == U'\t') {
        tap(out, NamedKey::tab);
        out.push_back(PauseEvent{milliseconds(4)});
      } else if (decoded.code_point == U'\n' || decoded.code_point == U'\r') {
        if (decoded.code_point == U'\r' && i < text.size() && text[i] == '\n') ++i;
        tap(out, NamedKey::enter);
        out.push_back(PauseEvent{milliseconds(40)});
      } else {
        out.push_back(TextEvent{decoded.code_point});
        out.push_back(PauseEvent{milliseconds(4)});
      }
    }
  } else if (const auto* key = std::get_if<KeyAction>(&action)) {
    for (Modifier m : key->chord.modifiers) out.push_back(KeyEvent{true, m});
    tap(out, key->chord.key);
    for (auto it = key->chord.modifiers.rbegin(); it != key->chord.modifiers.rend(); ++it)
      out.push_back(KeyEvent{false, *it});
  }
  return out;
}

bool is_app_switch(const KeyChord& chord) {
  const auto* named = std::get_if<NamedKey>(&chord.key);
  if (!named) return false;
  if (*named == NamedKey::tab) {
    return chord.modifiers == std::vector{Modifier::meta} ||
           chord.modifiers == std::vector{Modifier::meta, Modifier::shift};
  }
  return *named == NamedKey::space && chord.modifiers == std::vector{Modifier::meta};
}

}  // namespace rovedizi::computer_use
