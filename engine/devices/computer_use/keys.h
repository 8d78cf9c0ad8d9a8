#pragma once

// Key names and chords as agents write them ("enter", "ctrl+shift+esc", "f5", "a"): the one
// parser every computer-use key press goes through. Pure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/devices/computer_use/request_error.h"

namespace rovedizi::computer_use {

enum class Modifier { ctrl, shift, alt, meta };

enum class NamedKey {
  enter,
  tab,
  escape,
  backspace,
  del,
  insert,
  home,
  end,
  page_up,
  page_down,
  left,
  right,
  up,
  down,
  space,
  print_screen,
  caps_lock,
  menu,
};

struct FunctionKey {
  std::uint8_t number = 1;  // 1 to 24
  bool operator==(const FunctionKey&) const = default;
};

// A modifier alone, a named key, a function key or one character.
using KeyName = std::variant<Modifier, NamedKey, FunctionKey, char32_t>;

struct KeyChord {
  std::vector<Modifier> modifiers;  // without duplicates, in order of first mention
  std::string text;                 // trimmed, ASCII letters folded to lower case
  KeyName key;
};

// The chord, or the refusal quoting `input` as given.
std::expected<KeyChord, RequestError> parse_key(std::string_view input);

// True for a chord a menu item may own: a character with ctrl or meta.
bool may_be_menu_shortcut(const KeyChord& chord);

// True when a menu item's accelerator as the accessibility bus gives it ("<Primary>s",
// "<Control><Shift>n", "<Alt>F4") is the chord's shortcut: the same character ignoring case,
// and the same modifiers, where ctrl or meta stands for the primary modifier and a capital
// letter adds shift. Accelerators with other modifiers (super, hyper) never match.
bool accelerator_matches(std::string_view accelerator, const KeyChord& chord);

}  // namespace rovedizi::computer_use
