// The props of one node read raw: the keys its kind allows and each prop by its type.
#include "visual/script/view_reading.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "visual/script/values.h"
#include "visual/style.h"

namespace rovedizi::visual::script::detail {

namespace {

// Reads single fields of a node's table and turns a bad one into a message for the script author.
// Most readers push a field raw, check its type, convert it and pop it again, so the stack is
// level when they return; push() and a successful table() leave the value for the caller to pop.
// Functions become registry refs in a list shared by the whole read, and the node keeps only an
// index into it. Camera fields are the exception to raw reading: they may run an __index function,
// under a time budget.
constexpr const char* kContainers =
    ": visuals have no containers, fills, borders, or shadows: lay content directly on the chat "
    "with gap, ui.rule(), and type";
// Starts with a colon because allowed() appends it straight after "has no 'font'".
constexpr const char* kFonts =
    ": text always renders in Rovedizi's interface font; size it with size = xs, sm, body, lg, "
    "xl, or 2xl";

// What reading one field through a metatable may take: an __index function is script code.
constexpr auto kMetaReadBudget = std::chrono::milliseconds(250);

}  // namespace

// Leaves the field's value on top when it succeeds. The caller pops nothing after a failure.
ViewFail push_meta_field(Vm& vm, lua_State* L, int at, const char* name) {
  // Made absolute first, as pushing the name would shift a relative index.
  at = lua_absindex(L, at);
  // lua_getmetatable pushes nothing when there is no metatable, so the raw read can follow at once
  // and no script code runs. Otherwise the metatable is popped before the budgeted read.
  if (!lua_getmetatable(L, at)) {
    lua_pushstring(L, name);
    lua_rawget(L, at);
    return std::nullopt;
  }
  lua_pop(L, 1);
  auto read = vm.push_index(at, name, kMetaReadBudget);
  if (!read) return read.error();
  return std::nullopt;
}

// `index` is stored as given and used after other values have been pushed, so it must be absolute.
// `handlers` is held by reference and must outlive this object.
Props::Props(Vm& vm, int index, std::string label, std::vector<Ref>& handlers)
    : vm_(vm),
      L_(static_cast<lua_State*>(vm.state())),
      index_(index),
      prefix_("ui." + label + " "),
      handlers_(handlers) {}

// Walks the table's keys and refuses the first string key that is neither common to all nodes nor
// in `own`. Other keys are passed over, because children sit at number keys. A grid given foo = 1
// fails with "has no 'foo' (it takes columns, gap)".
ViewFail Props::allowed(Keys own) const {
  lua_pushnil(L_);
  while (lua_next(L_, index_) != 0) {
    lua_pop(L_, 1);
    if (lua_type(L_, -1) != LUA_TSTRING) continue;
    std::size_t size = 0;
    const char* data = lua_tolstring(L_, -1, &size);
    const std::string_view key(data, size);
    bool known = key == "__kind" || key == "width" || key == "grow" || key == "key";
    for (auto k : own) known = known || k == key;
    if (known) continue;
    std::string text = "has no '" + std::string(key) + "'";
    static constexpr std::string_view kBox[] = {
        "bg", "fill", "blur", "shadow", "border", "radius", "padding", "opacity", "background"};
    static constexpr std::string_view kFont[] = {"font",      "family",     "fontSize",
                                                 "font_size", "fontFamily", "font_family"};
    if (std::find(std::begin(kBox), std::end(kBox), key) != std::end(kBox)) {
      text += kContainers;
    } else if (std::find(std::begin(kFont), std::end(kFont), key) != std::end(kFont)) {
      text += kFonts;
    } else if (own.size() > 0) {
      text += " (it takes ";
      bool first = true;
      for (auto k : own) {
        if (!first) text += ", ";
        text += k;
        first = false;
      }
      text += ")";
    }
    // The key is popped only now: `key` is a view into that Lua string, and its text has been
    // copied by this point.
    lua_pop(L_, 1);
    return fail(text);
  }
  return std::nullopt;
}

// The value replaces the name on the stack, so exactly one slot is added, even for nil, and the
// caller must pop it.
int Props::push(const char* name) const {
  lua_pushstring(L_, name);
  return lua_rawget(L_, index_);
}

// A nil prop leaves `out` untouched, and numbers are accepted as text. The result is cut to
// kTextBytes rather than refused for its length.
ViewFail Props::text(const char* name, std::optional<std::string>& out, bool required) const {
  const int type = push(name);
  ViewFail failed;
  if (type == LUA_TNIL) {
    if (required) failed = fail(std::string("needs ") + name);
  } else if (auto value = to_text(L_, -1)) {
    out = cut_utf8(std::move(*value), kTextBytes);
  } else {
    failed = fail("'" + std::string(name) + "' must be a string");
  }
  lua_pop(L_, 1);
  return failed;
}

ViewFail Props::number(const char* name, std::optional<double>& out) const {
  const int type = push(name);
  ViewFail failed;
  if (type != LUA_TNIL) {
    if (auto value = to_number(L_, -1))
      out = *value;
    else
      failed = fail("'" + std::string(name) + "': " + conversion_message("number", L_, -1));
  }
  lua_pop(L_, 1);
  return failed;
}

// A missing prop gives `fallback` as it is, without clamping; a given one is held in range. With
// fallback 8 and limits 0 to 96, nil gives 8 and 200 gives 96.
ViewFail Props::number(const char* name, double& out, double fallback, double lo, double hi) const {
  std::optional<double> value;
  if (auto failed = number(name, value)) return failed;
  out = value ? clamp(*value, lo, hi) : fallback;
  return std::nullopt;
}

// Only real booleans pass: 0 or "yes" is refused instead of being judged by truthiness. Nil keeps
// the caller's initial value, which serves as the default.
ViewFail Props::boolean(const char* name, bool& out) const {
  const int type = push(name);
  ViewFail failed;
  if (type == LUA_TBOOLEAN)
    out = lua_toboolean(L_, -1);
  else if (type != LUA_TNIL)
    failed = fail("'" + std::string(name) + "' must be true or false");
  lua_pop(L_, 1);
  return failed;
}

ViewFail Props::function(const char* name, std::optional<int>& out, bool required) const {
  const int type = push(name);
  if (type == LUA_TFUNCTION) {
    // Taken before the push, so the size is the index of the new entry: with two handlers stored,
    // this one gets 2.
    out = static_cast<int>(handlers_.size());
    // luaL_ref pops the function itself, which is why this path returns without a lua_pop.
    handlers_.push_back(luaL_ref(L_, LUA_REGISTRYINDEX));
    return std::nullopt;
  }
  lua_pop(L_, 1);
  if (type == LUA_TNIL)
    return required ? fail(std::string("needs ") + name + " = function(...) end") : ViewFail{};
  return fail("'" + std::string(name) + "' must be a function");
}

ViewFail Props::color(const char* name) const {
  push(name);
  auto color = resolve_color(L_, -1);
  lua_pop(L_, 1);
  // Only the error matters here; nil resolves to no colour and passes.
  if (!color) return fail(color.error());
  return std::nullopt;
}

ViewFail Props::alignment(const char* name, bool justify) const {
  std::optional<std::string> word;
  if (auto failed = text(name, word)) return failed;
  // The two spacing words make sense only for justify, so they are let through before
  // parse_alignment sees the word; for align they go to the parser like any other.
  if (!word || (justify && (*word == "between" || *word == "space-between"))) return std::nullopt;
  auto parsed = parse_alignment(*word);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

ViewFail Props::table(const char* name) const {
  const int type = push(name);
  if (type == LUA_TNIL || type == LUA_TTABLE) return std::nullopt;
  // Built before the pop, because the message reads the type of the value on top.
  ViewFail failed = fail("'" + std::string(name) + "': " + conversion_message("table", L_, -1));
  lua_pop(L_, 1);
  return failed;
}

ViewFail Props::format() const {
  std::optional<std::string> ignored;
  if (auto failed = text("prefix", ignored)) return failed;
  if (auto failed = text("unit", ignored)) return failed;
  std::optional<double> decimals;
  return number("decimals", decimals);
}

// Checks the values of the keys that allowed() accepts on every kind of node.
ViewFail Props::common() const {
  std::optional<double> width;
  if (auto failed = number("width", width)) return failed;
  bool grow = false;
  if (auto failed = boolean("grow", grow)) return failed;
  std::optional<std::string> key;
  return text("key", key);
}

ViewFail Props::height(float& out) const {
  std::optional<double> value;
  if (auto failed = number("height", value)) return failed;
  if (!value) return fail("needs height (in pixels, 40-720); its width is the reply column's");
  // An out-of-range height is adjusted, not refused: 20 becomes 40 and 1000 becomes 720.
  out = static_cast<float>(clamp(*value, 40, 720));
  return std::nullopt;
}

// yaw, pitch and zoom arrive as defaults and are overwritten by the fields present. Nothing is
// limited here; callers run clamp_camera afterwards.
ViewFail Props::camera(ViewNode& node, double yaw, double pitch, double zoom) const {
  if (auto failed = table("camera")) return failed;
  if (lua_istable(L_, -1)) {
    const int at = lua_absindex(L_, -1);
    // The camera's fields are read through its metatable.
    auto field = [&](const char* name, double& out) -> ViewFail {
      if (auto failed = push_meta_field(vm_, L_, at, name)) return failed;
      ViewFail failed;
      if (!lua_isnil(L_, -1)) {
        if (auto value = to_number(L_, -1))
          out = *value;
        else
          failed = conversion_message("number", L_, -1);
      }
      lua_pop(L_, 1);
      return failed;
    };
    // Each field is read only if the one before it succeeded, and the camera table is popped
    // whatever the outcome.
    ViewFail failed = field("yaw", yaw);
    if (!failed) failed = field("pitch", pitch);
    if (!failed) failed = field("zoom", zoom);
    lua_pop(L_, 1);
    if (failed) return failed;
  } else {
    lua_pop(L_, 1);
  }
  node.yaw = static_cast<float>(yaw);
  node.pitch = static_cast<float>(pitch);
  node.zoom = static_cast<float>(zoom);
  return std::nullopt;
}

void Props::clamp_camera(ViewNode& node) const {
  node.pitch = static_cast<float>(clamp(node.pitch, -1.5, 1.5));
  node.zoom = static_cast<float>(clamp(node.zoom, 0.2, 5));
}

}  // namespace rovedizi::visual::script::detail
