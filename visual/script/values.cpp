/*
 * Turns values on a Lua stack into text, numbers and colors for C++ callers, and builds the
 * wording of the errors when a value doesn't fit. Failures come back as an empty optional or a
 * ColorError instead of being raised in Lua; to_string later makes the message.
 * resolve_physical_color handles '#' strings itself and hands everything else to resolve_color,
 * which reads a token name or a marked table. The Lua stack is the only shared state: the
 * converters leave its height unchanged, while push_script_where adds one string.
 */
#include "visual/script/values.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "util/hex.h"

namespace rovedizi::visual::script {

std::string type_word(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TNUMBER) return "number";
  return luaL_typename(L, index);
}

// Follows Lua's own coercion, so the string "10" gives 10.0 as well as a real number does; nil or
// a table gives nullopt.
std::optional<double> to_number(lua_State* L, int index) {
  int ok = 0;
  const double value = lua_tonumberx(L, index, &ok);
  if (!ok) return std::nullopt;
  return value;
}

namespace {

// Copies by length, so zero bytes inside the string survive. Call it on strings only:
// lua_tolstring would turn a number in the stack slot into a string in place, which is why numbers
// go through number_at.
std::string raw_string(lua_State* L, int index) {
  std::size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);
  return text ? std::string(text, size) : std::string();
}

// Integers are tested first because a double can't hold every 64-bit one: 9007199254740993 would
// lose its last digit.
std::string number_at(lua_State* L, int index) {
  if (lua_isinteger(L, index)) return integer_text(static_cast<long long>(lua_tointeger(L, index)));
  return number_text(lua_tonumber(L, index));
}

// -0.5 gives 0 and 1.5 gives 1, while NaN stays NaN.
float clamp01(double value) {
  if (std::isnan(value)) return static_cast<float>(value);
  return static_cast<float>(value < 0 ? 0 : value > 1 ? 1 : value);
}

}  // namespace

// Strict counterpart of display_text: nil, booleans and tables give nullopt, so the caller can
// report a type error.
std::optional<std::string> to_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      return valid_utf8(raw_string(L, index));
    case LUA_TNUMBER:
      return number_at(L, index);
    default:
      return std::nullopt;
  }
}

// Always yields some text. No metamethod runs, so a table shows as "table" even if it has
// __tostring.
std::string display_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      return "";
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER:
      return number_at(L, index);
    case LUA_TSTRING:
      return valid_utf8(raw_string(L, index));
    default:
      return type_word(L, index);
  }
}

// Level 0 is the running function, so the search starts at its caller and climbs past C functions,
// whose currentline is -1, and past chunks with another name. Exactly one string is pushed in
// either case, so callers can concatenate without checking.
void push_script_where(lua_State* L) {
  lua_Debug ar;
  for (int level = 1; lua_getstack(L, level, &ar); ++level) {
    if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0 &&
        std::strcmp(ar.short_src, "visual") == 0) {
      lua_pushfstring(L, "visual:%d: ", ar.currentline);
      return;
    }
  }
  lua_pushliteral(L, "");
}

std::string conversion_message(std::string_view target, std::string_view type) {
  return "expected " + std::string(target) + ", got " + std::string(type);
}

std::string conversion_message(std::string_view target, lua_State* L, int index) {
  return conversion_message(target, type_word(L, index));
}

std::string to_string(const ColorError& error) {
  switch (error.which) {
    case ColorError::Case::Word:
      return to_string(error.word);
    case ColorError::Case::NotColor:
      return "a color is a theme token name or ui.color/ui.mix, not a " + error.type;
    case ColorError::Case::Field:
      return conversion_message(error.target, error.type);
    case ColorError::Case::NotHex:
      return "'" + error.text + "' is not a #rrggbb color";
  }
  return {};
}

namespace {

std::unexpected<ColorError> unknown_word(WordError word) {
  return std::unexpected(ColorError{ColorError::Case::Word, std::move(word)});
}

}  // namespace

// Nil is a success holding an empty optional, which keeps "no color given" apart from an error.
std::expected<std::optional<Color>, ColorError> resolve_color(lua_State* L, int index) {
  // The pushes below would shift a relative index: -1 would soon mean the pushed key instead of
  // the color.
  index = lua_absindex(L, index);
  const int type = lua_type(L, index);
  if (type == LUA_TNIL) return std::optional<Color>{};
  if (type == LUA_TSTRING) {
    auto token = parse_color_token(valid_utf8(raw_string(L, index)));
    if (!token) return unknown_word(std::move(token.error()));
    Color color;
    color.base = *token;
    return color;
  }
  bool marked = false;
  if (type == LUA_TTABLE) {
    // Raw, like every field of a colour table: a metatable's code never runs from here.
    lua_pushliteral(L, "__color");
    lua_rawget(L, index);
    marked = lua_toboolean(L, -1);
    lua_pop(L, 1);
  }
  if (!marked) {
    ColorError error{ColorError::Case::NotColor};
    error.type = type_word(L, index);
    return std::unexpected(std::move(error));
  }
  Color color;
  // The field's wrong type, read from the top of the stack.
  auto field_error = [&](const char* target) {
    ColorError error{ColorError::Case::Field};
    error.type = type_word(L, -1);
    error.target = target;
    return error;
  };
  auto text_field = [&](const char* name, bool required,
                        std::optional<std::string>& out) -> std::optional<ColorError> {
    lua_pushstring(L, name);
    lua_rawget(L, index);
    if (lua_isnil(L, -1) && !required) {
      lua_pop(L, 1);
      return std::nullopt;
    }
    // A missing required field arrives here as nil and fails with "expected string, got nil".
    out = to_text(L, -1);
    std::optional<ColorError> failed;
    if (!out) failed = field_error("string");
    // Popped only after field_error has read the type from the top; every path out must pop once
    // to keep the stack level.
    lua_pop(L, 1);
    return failed;
  };
  auto number_field = [&](const char* name, double fallback,
                          double& out) -> std::optional<ColorError> {
    lua_pushstring(L, name);
    lua_rawget(L, index);
    std::optional<ColorError> failed;
    if (lua_isnil(L, -1)) {
      out = fallback;
    } else if (auto value = to_number(L, -1)) {
      out = *value;
    } else {
      failed = field_error("number");
    }
    lua_pop(L, 1);
    return failed;
  };
  std::optional<std::string> token;
  if (auto failed = text_field("token", true, token)) return std::unexpected(std::move(*failed));
  auto base = parse_color_token(*token);
  if (!base) return unknown_word(std::move(base.error()));
  color.base = *base;
  std::optional<std::string> mix;
  if (auto failed = text_field("mix", false, mix)) return std::unexpected(std::move(*failed));
  // Without a mix, t is not read at all, so even a t of the wrong type passes unnoticed.
  if (mix) {
    auto blend = parse_color_token(*mix);
    if (!blend) return unknown_word(std::move(blend.error()));
    color.has_mix = true;
    color.mix = *blend;
    double t = 0.5;
    if (auto failed = number_field("t", 0.5, t)) return std::unexpected(std::move(*failed));
    color.t = clamp01(t);
  }
  double alpha = 1;
  if (auto failed = number_field("alpha", 1, alpha)) return std::unexpected(std::move(*failed));
  color.alpha = clamp01(alpha);
  return color;
}

std::expected<std::optional<Color>, ColorError> resolve_physical_color(lua_State* L, int index) {
  // Only a real string is tested for '#'; a marked table's fields still go through
  // parse_color_token.
  if (lua_type(L, index) == LUA_TSTRING) {
    const std::string text = raw_string(L, index);
    if (!text.empty() && text.front() == '#') {
      std::uint32_t value = 0;
      // Seven characters are '#' and six digits, four are '#' and three. Any other length skips
      // the loop and becomes NotHex.
      bool ok = text.size() == 7 || text.size() == 4;
      for (std::size_t i = 1; ok && i < text.size(); ++i) {
        const int d = util::hex_digit_value(text[i]);
        if (d < 0) {
          ok = false;
        } else if (text.size() == 7) {
          value = value * 16 + static_cast<std::uint32_t>(d);
        } else {
          // A short digit fills a whole byte, since d * 17 repeats it: in "#f80", f gives 255, 8
          // gives 136 and 0 gives 0, making 0xff8800.
          value = value * 256 + static_cast<std::uint32_t>(d) * 17;
        }
      }
      if (!ok) {
        ColorError error{ColorError::Case::NotHex};
        error.text = text;
        return std::unexpected(std::move(error));
      }
      Color color;
      color.base = ColorToken{ColorToken::Kind::Rgb, value};
      return color;
    }
  }
  return resolve_color(L, index);
}

}  // namespace rovedizi::visual::script
