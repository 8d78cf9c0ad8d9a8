// The view reader's graphics: canvases and scenes, with their draw functions and camera, and
// shaders, with their code, buffers, textures and inputs.
#include "visual/script/view_reading.h"

#include <algorithm>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "visual/script/values.h"
#include "visual/shader.h"
#include "visual/style.h"

namespace rovedizi::visual::script::detail {

namespace {

// Checks canvas, scene and shader nodes and fills a ViewNode with what is kept of them. Each
// reader first rejects keys outside its own list, then takes its props one by one and returns the
// first failure, or nullopt when the node is good. Props that are only checked go into locals and
// are dropped. A scene or shader reads its camera early and limits it last, once all its other
// props have passed.
const Keys kCanvasKeys = {"height", "draw", "animate", "on_click"};
const Keys kSceneKeys = {"height", "draw", "animate", "orbit", "spin", "camera"};
const Keys kShaderKeys = {"height", "code",  "inputs", "animate", "orbit",    "spin",
                          "camera", "blend", "bloom",  "buffers", "textures", "transparent"};

}  // namespace

ViewFail Reader::canvas(const Props& props, ViewNode& node) {
  if (auto failed = props.allowed(kCanvasKeys)) return failed;
  if (auto failed = props.height(node.height)) return failed;
  if (auto failed = props.function("draw", node.draw, true)) return failed;
  if (auto failed = props.boolean("animate", node.animate)) return failed;
  std::optional<int> click;
  // The index is dropped, but function() has already put the ref into the shared handlers list, so
  // it is still released or handed on with the others.
  return props.function("on_click", click, false);
}

ViewFail Reader::scene(const Props& props, ViewNode& node) {
  if (auto failed = props.allowed(kSceneKeys)) return failed;
  // These are the yaw, pitch and zoom a scene starts from; a camera table replaces just the fields
  // it sets.
  if (auto failed = props.camera(node, 0.6, 0.45, 1)) return failed;
  if (auto failed = props.height(node.height)) return failed;
  if (auto failed = props.function("draw", node.draw, true)) return failed;
  if (auto failed = props.boolean("animate", node.animate)) return failed;
  bool orbit = true;
  if (auto failed = props.boolean("orbit", orbit)) return failed;
  double spin = 0;
  if (auto failed = props.number("spin", spin, 0, -3, 3)) return failed;
  props.clamp_camera(node);
  return std::nullopt;
}

// Reads an optional list of strings into `out`. Props::table leaves the value on the stack when it
// succeeds, so every path after it has to reach the pop below the loop.
ViewFail Reader::strings(const Props& props, const char* name, std::vector<std::string>& out,
                         const char* type_text, const char* what) {
  if (auto failed = props.table(name)) return failed;
  ViewFail failed;
  bool over = false;
  if (lua_istable(L_, -1)) {
    for (lua_Integer i = 1;; ++i) {
      const int t = lua_rawgeti(L_, -1, i);
      if (t == LUA_TNIL) {
        lua_pop(L_, 1);
        break;
      }
      // The type is compared exactly, so a number is refused here rather than converted as
      // Props::text would do.
      if (t != LUA_TSTRING) {
        lua_pop(L_, 1);
        failed = props.fail(type_text);
        break;
      }
      // Every entry is checked, but past the limit none is copied.
      if (i <= 4) {
        std::size_t size = 0;
        const char* data = lua_tolstring(L_, -1, &size);
        out.emplace_back(data, size);
      } else {
        over = true;
      }
      lua_pop(L_, 1);
    }
  }
  lua_pop(L_, 1);
  // A wrong type found anywhere in the list is reported ahead of the count: five strings give the
  // "at most 4" message, but four strings and a number give the type message.
  if (!failed && over) failed = props.fail(std::string("takes at most 4 ") + what);
  return failed;
}

ViewFail Reader::shader(const Props& props, int at, ViewNode& node) {
  (void)at;
  if (auto failed = props.allowed(kShaderKeys)) return failed;
  const int code = props.push("code");
  ViewFail failed;
  if (code == LUA_TNIL) {
    failed = props.fail(
        "needs code: GLSL defining void mainImage(out vec4 fragColor, in vec2 fragCoord)");
  } else if (code != LUA_TSTRING) {
    failed = props.fail("'code' must be a string of GLSL");
  } else {
    std::size_t size = 0;
    const char* data = lua_tolstring(L_, -1, &size);
    // Assigned with its length, so a zero byte inside the string does not cut the code short.
    node.code.assign(data, size);
  }
  lua_pop(L_, 1);
  if (failed) return failed;
  if (auto f =
          strings(props, "buffers", node.buffers, "'buffers' is a list of GLSL strings", "buffers"))
    return f;
  if (auto f = strings(props, "textures", node.textures, "'textures' is a list of asset names",
                       "textures"))
    return f;
  std::optional<std::string> blend;
  if (auto f = props.text("blend", blend)) return f;
  if (blend && !read_shader_blend(*blend))
    return props.fail("'blend' is \"alpha\", \"light\", or \"opaque\"");
  bool transparent = false;
  if (auto f = props.boolean("transparent", transparent)) return f;
  if (auto f = props.table("inputs")) return f;
  if (lua_istable(L_, -1)) {
    // The index is made absolute because the traversal pushes a key and a value above the table,
    // which would shift a relative one.
    const int inputs = lua_absindex(L_, -1);
    lua_pushnil(L_);
    while (lua_next(L_, inputs) != 0) {
      std::optional<std::string> name;
      if (lua_type(L_, -2) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* data = lua_tolstring(L_, -2, &size);
        name = valid_utf8(std::string_view(data, size));
      } else if (lua_type(L_, -2) == LUA_TNUMBER) {
        // Converted on a copy: converting the key itself would break the traversal.
        lua_pushvalue(L_, -2);
        name = to_text(L_, -1);
        lua_pop(L_, 1);
      }
      auto value = to_number(L_, -1);
      // Only the value goes; the key must stay on top for the next lua_next call.
      lua_pop(L_, 1);
      if (!name || !value) {
        failed = props.fail("'inputs' maps names to numbers");
      } else if (!is_usable_input_name(*name)) {
        failed = props.fail("input '" + *name + "' is not a usable GLSL name");
      }
      if (failed) {
        // Leaving the loop early means the key is still above the inputs table, so both are
        // popped.
        lua_pop(L_, 2);
        return failed;
      }
      node.inputs.push_back(ShaderInput{*name, static_cast<float>(*value)});
    }
  }
  lua_pop(L_, 1);
  if (node.inputs.size() > 16) return props.fail("takes at most 16 inputs");
  // lua_next gives no fixed order, so sorting by name makes the same inputs come out in the same
  // order on each read.
  std::sort(node.inputs.begin(), node.inputs.end(),
            [](const ShaderInput& a, const ShaderInput& b) { return a.name < b.name; });
  if (auto f = props.camera(node, 0, 0, 1)) return f;
  if (auto f = props.height(node.height)) return f;
  // boolean() leaves its target alone when the prop is nil, so the default has to be set before
  // the call.
  node.animate = true;
  if (auto f = props.boolean("animate", node.animate)) return f;
  bool orbit = false;
  if (auto f = props.boolean("orbit", orbit)) return f;
  // One local serves both spin and bloom, since each is only checked for being a number and then
  // dropped.
  double value = 0;
  if (auto f = props.number("spin", value, 0, -3, 3)) return f;
  if (auto f = props.number("bloom", value, 0, 0, 3)) return f;
  props.clamp_camera(node);
  return std::nullopt;
}

}  // namespace rovedizi::visual::script::detail
