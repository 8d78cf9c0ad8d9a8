#include "engine/devices/computer_use/keys.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/lower_case.h"
#include "util/utf8.h"

namespace rovedizi::computer_use {

namespace {

constexpr std::array<std::pair<std::string_view, Modifier>, 10> kModifiers = {{
    {"ctrl", Modifier::ctrl},
    {"control", Modifier::ctrl},
    {"shift", Modifier::shift},
    {"alt", Modifier::alt},
    {"option", Modifier::alt},
    {"meta", Modifier::meta},
    {"super", Modifier::meta},
    {"cmd", Modifier::meta},
    {"command", Modifier::meta},
    {"win", Modifier::meta},
}};

constexpr std::array<std::pair<std::string_view, NamedKey>, 31> kNamed = {{
    {"enter", NamedKey::enter},
    {"return", NamedKey::enter},
    {"tab", NamedKey::tab},
    {"esc", NamedKey::escape},
    {"escape", NamedKey::escape},
    {"backspace", NamedKey::backspace},
    {"del", NamedKey::del},
    {"delete", NamedKey::del},
    {"ins", NamedKey::insert},
    {"insert", NamedKey::insert},
    {"home", NamedKey::home},
    {"end", NamedKey::end},
    {"pgup", NamedKey::page_up},
    {"pageup", NamedKey::page_up},
    {"page_up", NamedKey::page_up},
    {"pgdn", NamedKey::page_down},
    {"pagedown", NamedKey::page_down},
    {"page_down", NamedKey::page_down},
    {"left", NamedKey::left},
    {"arrowleft", NamedKey::left},
    {"right", NamedKey::right},
    {"arrowright", NamedKey::right},
    {"up", NamedKey::up},
    {"arrowup", NamedKey::up},
    {"down", NamedKey::down},
    {"arrowdown", NamedKey::down},
    {"space", NamedKey::space},
    {"prtsc", NamedKey::print_screen},
    {"printscreen", NamedKey::print_screen},
    {"capslock", NamedKey::caps_lock},
    {"menu", NamedKey::menu},
}};

std::optional<Modifier> modifier_named(std::string_view word) {
  if (word == "windows") return Modifier::meta;
  for (const auto& [name, value] : kModifiers)
    if (name == word) return value;
  return std::nullopt;
}

std::optional<NamedKey> named_key(std::string_view word) {
  if (word == "apps" || word == "contextmenu") return NamedKey::menu;
  for (const auto& [name, value] : kNamed)
    if (name == word) return value;
  return std::nullopt;
}

std::optional<std::uint8_t> function_number(std::string_view word) {
  if (word.size() < 2 || word[0] != 'f') return std::nullopt;
  unsigned value = 0;
  for (char c : word.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 24) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::expected<KeyChord, RequestError> parse_key(std::string_view input) {
  const auto refuse = [&] {
    return std::unexpected(RequestError::of(RequestError::Case::BadKey, std::string(input)));
  };
  std::string text = util::ascii_lower(util::trim(input));
  if (text.empty()) return refuse();
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    const auto plus = rest.find('+');
    parts.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (std::ranges::any_of(parts, [](std::string_view p) { return p.empty(); })) return refuse();
  KeyChord chord;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto modifier = modifier_named(parts[i]);
    if (!modifier) return refuse();
    if (std::ranges::find(chord.modifiers, *modifier) == chord.modifiers.end())
      chord.modifiers.push_back(*modifier);
  }
  const std::string_view last = parts.back();
  if (auto modifier = modifier_named(last)) {
    chord.key = *modifier;
  } else if (auto named = named_key(last)) {
    chord.key = *named;
  } else if (last == "plus") {
    chord.key = U'+';
  } else if (auto number = function_number(last)) {
    chord.key = FunctionKey{*number};
  } else {
    const auto decoded = util::decode_at(last, 0);
    if (decoded.length != last.size()) return refuse();
    chord.key = decoded.code_point;
  }
  chord.text = std::move(text);
  return chord;
}

namespace {

struct ShortcutModifiers {
  bool primary = false;
  bool shift = false;
  bool alt = false;
  bool other = false;
  bool operator==(const ShortcutModifiers&) const = default;
};

using util::ascii_lower;

// The modifier named between angle brackets in an accelerator.
void add_accelerator_modifier(std::string_view name, ShortcutModifiers& into) {
  std::string lower(name);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "primary" || lower == "control" || lower == "ctrl" || lower == "ctl")
    into.primary = true;
  else if (lower == "shift" || lower == "shft")
    into.shift = true;
  else if (lower == "alt" || lower == "mod1")
    into.alt = true;
  else
    into.other = true;
}

}  // namespace

bool may_be_menu_shortcut(const KeyChord& chord) {
  const bool commanded = std::ranges::any_of(
      chord.modifiers, [](Modifier m) { return m == Modifier::ctrl || m == Modifier::meta; });
  return commanded && std::holds_alternative<char32_t>(chord.key);
}

bool accelerator_matches(std::string_view accelerator, const KeyChord& chord) {
  const auto* key = std::get_if<char32_t>(&chord.key);
  if (!key) return false;
  ShortcutModifiers given;
  while (accelerator.starts_with('<')) {
    const auto close = accelerator.find('>');
    if (close == std::string_view::npos) return false;
    add_accelerator_modifier(accelerator.substr(1, close - 1), given);
    accelerator.remove_prefix(close + 1);
  }
  std::string wanted_key;
  util::append_utf8(wanted_key, *key);
  if (accelerator.empty() || util::unicode_lower(accelerator) != util::unicode_lower(wanted_key))
    return false;
  ShortcutModifiers wanted;
  for (Modifier m : chord.modifiers) {
    if (m == Modifier::ctrl || m == Modifier::meta) wanted.primary = true;
    if (m == Modifier::shift) wanted.shift = true;
    if (m == Modifier::alt) wanted.alt = true;
  }
  if (*key >= U'A' && *key <= U'Z') wanted.shift = true;
  return given == wanted;
}

}  // namespace rovedizi::computer_use
