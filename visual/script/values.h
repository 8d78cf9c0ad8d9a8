#pragma once

// The reads of script values that the view reader and the drawing objects share: type words,
// the value-to-text rule, conversion messages and the colour readers. Each works on the value
// at a stack index and leaves the stack as it found it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "visual/style.h"

struct lua_State;

namespace rovedizi::visual::script {

// The type word of a value as a Luau script sees it ("number" for every number).
std::string type_word(lua_State* L, int index);
// nil "", booleans, numbers by the number-to-text rule, strings (made valid UTF-8), others their
// type word.
std::string display_text(lua_State* L, int index);
// Pushes "visual:<line>: " for the innermost frame of the visual's own chunk on the stack, or
// "" when none is: a native error names the script line even when a library function called it.
void push_script_where(lua_State* L);
// "expected <target>, got <type word>".
std::string conversion_message(std::string_view target, std::string_view type);
std::string conversion_message(std::string_view target, lua_State* L, int index);

// A number, or a string the VM converts to one.
std::optional<double> to_number(lua_State* L, int index);
// A string (made valid UTF-8) or a number by the number-to-text rule.
std::optional<std::string> to_text(lua_State* L, int index);

// The limit the readers and drawing objects put on numbers: `v` held within [lo, hi]; a NaN
// stays NaN.
inline double clamp(double v, double lo, double hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// Why a value is not a colour.
struct ColorError {
  enum class Case : std::uint8_t {
    Word,      // a token outside the vocabulary: `word`
    NotColor,  // neither a token nor a marked table: `type`, the value's type word
    Field,     // a field of a marked table is not a `target`: `type`, the field's type word
    NotHex,    // a "#" string that is not #rrggbb or #rgb: `text`
  };
  Case which = Case::Word;
  WordError word = {};
  std::string type = {};
  std::string target = {};
  std::string text = {};
};

std::string to_string(const ColorError& error);

// A theme colour: nil gives none; a token word; a table marked __color (ui.color / ui.mix).
std::expected<std::optional<Color>, ColorError> resolve_color(lua_State* L, int index);
// As resolve_color, and "#rrggbb" or "#rgb" strings as physical colours.
std::expected<std::optional<Color>, ColorError> resolve_physical_color(lua_State* L, int index);

}  // namespace rovedizi::visual::script
