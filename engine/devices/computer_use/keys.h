#pragma once

// Key names and chords as agents write them ("enter", "ctrl+shift+esc", "f5", "a"): the one
// parser every computer-use key press goes through. Pure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// The chord, or the refusal text quoting `input` as given.
std::expected<KeyChord, std::string> parse_key(std::string_view input);

}  // namespace rovedizi::computer_use
