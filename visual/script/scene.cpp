// The scene drawing object: solids become faces, marks become lines, points, labels and
// sprites, under the scene's limits; images it names are recorded for the check after the draw.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "visual/script/binding.h"
#include "visual/script/draws.h"
#include "visual/script/values.h"

namespace rovedizi::visual::script {

namespace {

using Fail = std::optional<MethodFailure>;
constexpr float kPi = std::numbers::pi_v<float>;

// The cast checks nothing: the pointer must have started as a SceneRecord*, as the &scene that
// run_scene_draw passes does.
SceneRecord& scene_of(void* record) {
  return *static_cast<SceneRecord*>(record);
}

Vec3 sub(Vec3 a, Vec3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 add(Vec3 a, Vec3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
// Right-handed: +x crossed with +y gives +z, so corners listed counter-clockwise as seen from
// outside yield an outward normal in push_face.
Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot(Vec3 a, Vec3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
float length(Vec3 a) {
  return std::sqrt(dot(a, a));
}
bool finite(Vec3 a) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z);
}

// Adds nothing itself, so callers run it just before they push. As with the other Fail results
// here, a value is the failure and nullopt means go on.
Fail check_marks(const SceneRecord& scene) {
  if (scene.marks.size() >= kSceneMarks)
    return std::string("a scene draws at most 20000 lines, points, and labels");
  return std::nullopt;
}

// Solids, filled surfaces, meshes and models all enter the record through here. Both checks run
// before anything is stored, so a refused face changes nothing, though faces pushed earlier by the
// same method stay. count must be 3 or 4, because any count but 3 reads corners[3].
Fail push_face(SceneRecord& scene, const Vec3* corners, int count, std::optional<Vec3> hint,
               bool double_sided) {
  if (scene.faces.size() >= kSceneFaces) return std::string("a scene draws at most 500000 faces");
  for (int i = 0; i < count; ++i)
    if (!finite(corners[i])) return std::string("a scene vertex is NaN or infinite");
  SceneFace face;
  face.count = count;
  face.double_sided = double_sided;
  for (int i = 0; i < count; ++i) face.corners[i] = corners[i];
  // A triangle uses two edges, a quad its two diagonals, which takes in all four corners even when
  // they are not in one plane. For the front of a unit box the diagonals are (1, 1, 0) and (-1, 1,
  // 0); their product (0, 0, 2) becomes the normal (0, 0, 1).
  Vec3 n = count == 3 ? cross(sub(corners[1], corners[0]), sub(corners[2], corners[0]))
                      : cross(sub(corners[2], corners[0]), sub(corners[3], corners[1]));
  const float len = length(n);
  // A collapsed face, such as one of a zero-size box, has no direction, so it gets straight up in
  // place of a division by zero.
  n = len < 1e-9f ? Vec3{0, 1, 0} : Vec3{n.x / len, n.y / len, n.z / len};
  // The hint needs only to lie on the right side, not to have unit length. Without one the corner
  // order alone decides, as for meshes and for model triangles that carry no normals.
  if (hint && dot(n, *hint) < 0) n = {-n.x, -n.y, -n.z};
  face.normal = n;
  scene.faces.push_back(face);
  return std::nullopt;
}

// Cuts a longer outline into a fan around its first point: n points give n - 2 triangles, so a
// 24-point cylinder cap takes 22 faces. The fan relies on the outline being convex, as the round
// caps are. Fewer than three points draw nothing and count as success.
Fail push_polygon(SceneRecord& scene, const std::vector<Vec3>& points, std::optional<Vec3> hint,
                  bool double_sided) {
  if (points.size() < 3) return std::nullopt;
  if (points.size() <= 4)
    return push_face(scene, points.data(), static_cast<int>(points.size()), hint, double_sided);
  for (std::size_t k = 1; k + 1 < points.size(); ++k) {
    const Vec3 tri[3] = {points[0], points[k], points[k + 1]};
    if (auto failed = push_face(scene, tri, 3, hint, double_sided)) return failed;
  }
  return std::nullopt;
}

// A position: {x, y, z}, {x = .., y = .., z = ..} or a mix; absent parts are 0.
Fail read_vec3(lua_State* L, int index, const char* label, Vec3& out) {
  // Made absolute first, because the pushes below shift what a negative index such as -1 refers
  // to.
  index = lua_absindex(L, index);
  if (!lua_istable(L, index)) return std::string(label) + " must be a {x, y, z} list";
  float* parts[] = {&out.x, &out.y, &out.z};
  const char* names[] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    // Each part is looked up on its own, by position and then by name, so {1, y = 2} reads as (1,
    // 2, 0) and a positional value wins over a named one. The lookups are raw, so metamethods play
    // no part.
    if (lua_rawgeti(L, index, i + 1) == LUA_TNIL) {
      lua_pop(L, 1);
      lua_pushstring(L, names[i]);
      lua_rawget(L, index);
    }
    Fail failed;
    if (lua_isnil(L, -1)) {
      *parts[i] = 0;
    } else if (auto value = to_number(L, -1)) {
      *parts[i] = static_cast<float>(*value);
    } else {
      failed = conversion_message("number", L, -1);
    }
    // Popped only now, since the failure text above is made from the value on the stack. Parts
    // read before a failure have already been written to out, so callers must not use it then.
    lua_pop(L, 1);
    if (failed) return failed;
  }
  return std::nullopt;
}

// Checks that the colour resolves and then drops it. Nothing is stored, yet a wrong colour still
// ends the method with its error.
Fail read_scene_color(lua_State* L, int table) {
  push_field(L, table, "color");
  auto color = resolve_physical_color(L, -1);
  lua_pop(L, 1);
  if (!color) return to_string(color.error());
  return std::nullopt;
}

// An absent field leaves out untouched, which is how callers tell a missing text from a given one.
Fail text_field(lua_State* L, int table, const char* name, std::optional<std::string>& out) {
  Fail failed;
  if (push_field(L, table, name) != LUA_TNIL) {
    out = to_text(L, -1);
    if (!out) failed = conversion_message("string", L, -1);
  }
  lua_pop(L, 1);
  return failed;
}

// A name that is not among the scene's assets fails. A known one is listed once however often it
// is used, because its key is searched for first; the prefix keeps it apart from the "model:" keys
// that m_model adds.
Fail use_asset(SceneRecord& scene, const std::string& name) {
  auto bytes = find_asset(*scene.assets, name);
  if (!bytes) return to_string(bytes.error());
  const std::string key = "asset:" + name;
  for (const auto& use : scene.used_assets)
    if (use.key == key) return std::nullopt;
  // The shared pointer is built on an empty owner, so it only points at the string inside the
  // asset map and does not keep it alive. That map entry must outlive the record.
  scene.used_assets.push_back(
      SceneAssetUse{key, std::shared_ptr<const std::string>(std::shared_ptr<void>{}, *bytes)});
  return std::nullopt;
}

// The material props and the texture, read before each solid's own props.
Fail read_material(lua_State* L, int table, SceneRecord& scene) {
  // The numbers are read for their type errors alone and then dropped; only the texture leaves a
  // trace, through use_asset. The order of reading decides which error is reported when several
  // props are wrong.
  std::optional<double> value;
  for (const char* name : {"roughness", "metal", "glow"}) {
    value.reset();
    if (auto failed = number_field(L, table, name, value)) return failed;
  }
  push_field(L, table, "glass");  // read as it is: other types are ignored
  lua_pop(L, 1);
  for (const char* name : {"ior", "dispersion"}) {
    value.reset();
    if (auto failed = number_field(L, table, name, value)) return failed;
  }
  std::optional<std::string> texture;
  if (auto failed = text_field(L, table, "texture", texture)) return failed;
  if (texture) return use_asset(scene, *texture);
  return std::nullopt;
}

// The whole number 0 <= v < 2^32 of an optional field, or its default.
Fail detail_field(lua_State* L, int table, double fallback, double lo, double hi, double& out) {
  Fail failed;
  out = fallback;
  if (push_field(L, table, "detail") != LUA_TNIL) {
    // Whole numbers are demanded first and the limits applied after: for a sphere (6 to 48) a
    // detail of 7.5 is an error, 3 becomes 6 and 100 becomes 48. The range test is a negation so
    // that NaN, for which its comparisons are false, is refused too. Callers rely on the small
    // result when they cast it to int.
    auto value = to_number(L, -1);
    if (!value) {
      failed = conversion_message("integer", L, -1);
    } else if (!(*value > -1 && *value < 4294967296.0 && *value == std::floor(*value))) {
      failed = conversion_message("integer", L, -1);  // out of range
    } else {
      out = clamp(*value, lo, hi);
    }
  }
  lua_pop(L, 1);
  return failed;
}

// Adds six single-sided quads around the centre `at`. That field is required: when it is missing,
// read_vec3 finds nil, not a table, and refuses it. The props are all read before the first face
// is pushed, so a wrong one leaves no partial box.
Fail m_box(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.box");
  const int t = args.table(2);
  if (args.failed()) return args.error();
  if (auto failed = read_material(L, t, scene)) return failed;
  Vec3 at, size{1, 1, 1};
  push_field(L, t, "at");
  Fail failed = read_vec3(L, -1, "box at", at);
  lua_pop(L, 1);
  if (failed) return failed;
  const int type = push_field(L, t, "size");
  // A plain number gives a cube and an absent field keeps 1 x 1 x 1. The test is on the Lua type,
  // so the string "2" is not taken as a number and is refused as not being a list.
  if (type == LUA_TNUMBER) {
    const float n = static_cast<float>(lua_tonumber(L, -1));
    size = {n, n, n};
  } else if (type != LUA_TNIL) {
    failed = read_vec3(L, -1, "box size", size);
  }
  lua_pop(L, 1);
  if (failed) return failed;
  if (auto f = read_scene_color(L, t)) return f;
  const float x0 = at.x - size.x / 2, x1 = at.x + size.x / 2;
  const float y0 = at.y - size.y / 2, y1 = at.y + size.y / 2;
  const float z0 = at.z - size.z / 2, z1 = at.z + size.z / 2;
  const Vec3 quads[6][4] = {{{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}},
                            {{x1, y0, z0}, {x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}},
                            {{x1, y0, z1}, {x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}},
                            {{x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {x0, y1, z0}},
                            {{x0, y1, z1}, {x1, y1, z1}, {x1, y1, z0}, {x0, y1, z0}},
                            {{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}}};
  // hints[i] belongs to quads[i]: front, back, right, left, top, bottom. If the two lists fall out
  // of step, normals get turned inward and project_scene counts the wrong faces.
  const Vec3 hints[6] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  for (int i = 0; i < 6; ++i)
    if (auto f = push_face(scene, quads[i], 4, hints[i], false)) return f;
  return std::nullopt;
}

// Builds the ball from m bands, top to bottom, each cut into 2m parts with one face per part. The
// default detail of 18 gives 18 x 36 = 648 faces, the largest, 48, gives 4608.
Fail m_sphere(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.sphere");
  const int t = args.table(2);
  if (args.failed()) return args.error();
  if (auto failed = read_material(L, t, scene)) return failed;
  Vec3 c;
  push_field(L, t, "at");
  Fail failed = read_vec3(L, -1, "sphere at", c);
  lua_pop(L, 1);
  if (failed) return failed;
  std::optional<double> radius_value;
  if (auto f = number_field(L, t, "radius", radius_value)) return f;
  if (auto f = read_scene_color(L, t)) return f;
  double detail = 0;
  if (auto f = detail_field(L, t, 18, 6, 48, detail)) return f;
  // The sign is dropped, so a radius of -2 draws the same ball as 2.
  const float radius = std::fabs(static_cast<float>(radius_value.value_or(0.5)));
  const int m = static_cast<int>(detail);
  auto ring = [&](float rho, float y, float phi) {
    return Vec3{c.x + rho * std::cos(phi), y, c.z + rho * std::sin(phi)};
  };
  for (int u = 0; u < m; ++u) {
    // t0 and t1 are angles from the top pole, p0 and p1 angles around the y axis. With m = 18 a
    // band spans 10 degrees, so band 9 starts at the equator, where the ring has the full radius.
    const float t0 = static_cast<float>(u) * kPi / static_cast<float>(m);
    const float t1 = static_cast<float>(u + 1) * kPi / static_cast<float>(m);
    const float r0 = radius * std::sin(t0), r1 = radius * std::sin(t1);
    const float y0 = c.y + radius * std::cos(t0), y1 = c.y + radius * std::cos(t1);
    for (int i = 0; i < 2 * m; ++i) {
      const float p0 = static_cast<float>(i) * 2 * kPi / static_cast<float>(2 * m);
      const float p1 = static_cast<float>(i + 1) * 2 * kPi / static_cast<float>(2 * m);
      const Vec3 a = ring(r0, y0, p0), b = ring(r0, y0, p1), cc = ring(r1, y1, p1),
                 d = ring(r1, y1, p0);
      Fail f;
      // At the top pole the upper ring shrinks to a point, so a and b coincide and a triangle
      // takes the place of a quad. The last band does the same for its lower ring, where cc and d
      // meet.
      if (u == 0) {
        const Vec3 tri[3] = {a, cc, d};
        // The sum of the corners' offsets from the centre points outward for each part of the
        // ball, whatever the corner order.
        f = push_face(scene, tri, 3, add(add(sub(a, c), sub(cc, c)), sub(d, c)), false);
      } else if (u == m - 1) {
        const Vec3 tri[3] = {a, b, cc};
        f = push_face(scene, tri, 3, add(add(sub(a, c), sub(b, c)), sub(cc, c)), false);
      } else {
        const Vec3 quad[4] = {a, b, cc, d};
        f = push_face(scene, quad, 4, add(add(sub(a, c), sub(b, c)), add(sub(cc, c), sub(d, c))),
                      false);
      }
      if (f) return f;
    }
  }
  return std::nullopt;
}

// `at` is the centre of the base, not of the body: the side runs from at.y to at.y + height. The
// default detail of 24 adds 24 side quads and two caps of 22 triangles, 68 faces in all.
Fail m_cylinder(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.cylinder");
  const int t = args.table(2);
  if (args.failed()) return args.error();
  if (auto failed = read_material(L, t, scene)) return failed;
  Vec3 c;
  push_field(L, t, "at");
  Fail failed = read_vec3(L, -1, "cylinder at", c);
  lua_pop(L, 1);
  if (failed) return failed;
  std::optional<double> radius_value, height_value;
  if (auto f = number_field(L, t, "radius", radius_value)) return f;
  if (auto f = number_field(L, t, "height", height_value)) return f;
  if (auto f = read_scene_color(L, t)) return f;
  double detail = 0;
  if (auto f = detail_field(L, t, 24, 6, 64, detail)) return f;
  const float radius = std::fabs(static_cast<float>(radius_value.value_or(0.5)));
  const float height = static_cast<float>(height_value.value_or(1));
  const int n = static_cast<int>(detail);
  auto rim = [&](float a, float y) {
    return Vec3{c.x + radius * std::cos(a), y, c.z + radius * std::sin(a)};
  };
  std::vector<Vec3> top, bottom;
  for (int i = 0; i < n; ++i) {
    const float a0 = static_cast<float>(i) * 2 * kPi / static_cast<float>(n);
    const float a1 = static_cast<float>(i + 1) * 2 * kPi / static_cast<float>(n);
    const Vec3 quad[4] = {rim(a0, c.y), rim(a1, c.y), rim(a1, c.y + height), rim(a0, c.y + height)};
    Vec3 hint{};
    // The y offset is left out so that the hint points straight away from the axis, whatever the
    // height.
    for (const auto& q : quad) hint = add(hint, Vec3{q.x - c.x, 0, q.z - c.z});
    if (auto f = push_face(scene, quad, 4, hint, false)) return f;
    top.push_back(rim(a0, c.y + height));
    bottom.push_back(rim(a0, c.y));
  }
  // A negative height puts the `top` ring below the base, so the caps must trade directions: with
  // height -2, s is -1, the ring at at.y - 2 faces down and the base faces up.
  const float s = std::isnan(height) ? NAN : std::copysign(1.0f, height);
  if (auto f = push_polygon(scene, top, Vec3{0, s, 0}, false)) return f;
  return push_polygon(scene, bottom, Vec3{0, -s, 0}, false);
}

// An absent field keeps the caller's defaults. The ends may come in either order: x = {1, -1}
// makes m_surface run its columns from 1 down to -1.
Fail range_field(lua_State* L, int table, const char* name, float& lo, float& hi) {
  Fail failed;
  const int type = push_field(L, table, name);
  if (type == LUA_TTABLE) {
    for (int i = 1; i <= 2 && !failed; ++i) {
      lua_rawgeti(L, -1, i);
      if (auto value = to_number(L, -1))
        (i == 1 ? lo : hi) = static_cast<float>(*value);
      else
        failed = conversion_message("number", L, -1);
      lua_pop(L, 1);
    }
  } else if (type != LUA_TNIL) {
    failed = conversion_message("table", L, -1);
  }
  lua_pop(L, 1);
  return failed;
}

// Turns a grid of heights, taken from the `values` table or from calls to `f`, into one
// double-sided quad per cell, or into lines when `wire` is set. The heights are collected in full
// first, so an error in a late row or call adds no faces. `values` wins when both are given.
Fail m_surface(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.surface");
  const int t = args.table(2);
  if (args.failed()) return args.error();
  if (auto failed = read_material(L, t, scene)) return failed;
  float x0 = -1, x1 = 1, z0 = -1, z1 = 1;
  if (auto f = range_field(L, t, "x", x0, x1)) return f;
  if (auto f = range_field(L, t, "z", z0, z1)) return f;
  Fail failed;
  const int colors = push_field(L, t, "colors");
  // Entries are resolved just to catch a wrong one, up to the first nil. `color` is looked at only
  // when there is no `colors` field.
  if (colors == LUA_TTABLE) {
    for (lua_Integer i = 1; !failed; ++i) {
      if (lua_rawgeti(L, -1, i) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      auto color = resolve_color(L, -1);
      if (!color) failed = to_string(color.error());
      lua_pop(L, 1);
    }
  } else if (colors != LUA_TNIL) {
    failed = conversion_message("table", L, -1);
  }
  lua_pop(L, 1);
  if (failed) return failed;
  if (colors == LUA_TNIL)
    if (auto f = read_scene_color(L, t)) return f;
  bool wire = false;
  if (push_field(L, t, "wire") != LUA_TNIL) wire = lua_toboolean(L, -1);
  lua_pop(L, 1);

  std::vector<std::vector<float>> values;
  const int given = push_field(L, t, "values");
  if (given == LUA_TTABLE) {
    // The row loop and the column loop both end at the first nil, so a gap cuts off whatever
    // follows it.
    for (lua_Integer i = 1; !failed; ++i) {
      const int row = lua_rawgeti(L, -1, i);
      if (row == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      if (row != LUA_TTABLE) {
        failed = conversion_message("table", L, -1);
      } else {
        values.emplace_back();
        for (lua_Integer j = 1; !failed; ++j) {
          if (lua_rawgeti(L, -1, j) == LUA_TNIL) {
            lua_pop(L, 1);
            break;
          }
          if (auto v = to_number(L, -1))
            values.back().push_back(static_cast<float>(*v));
          else
            failed = conversion_message("number", L, -1);
          lua_pop(L, 1);
        }
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  } else if (given != LUA_TNIL) {
    failed = conversion_message("table", L, -1);
    lua_pop(L, 1);
  } else {
    lua_pop(L, 1);
    if (push_field(L, t, "f") != LUA_TFUNCTION) {
      lua_pop(L, 1);
      return std::string("scene:surface needs f = function(x, z) or values");
    }
    // An absolute index, because the loop below pushes values on top of the function.
    const int f = lua_absindex(L, -1);
    double detail = 0;
    failed = detail_field(L, t, 32, 2, 120, detail);
    // After a failed detail_field this is the fallback, and the loops do not run. Otherwise d is
    // at least 2, so dividing by it is fine. d cells need d + 1 samples each way: 33 x 33 = 1089
    // calls for the default 32, and 14641 for 120.
    const int d = static_cast<int>(detail);
    for (int i = 0; i <= d && !failed; ++i) {
      const float z = z0 + (z1 - z0) * static_cast<float>(i) / static_cast<float>(d);
      values.emplace_back();
      for (int j = 0; j <= d && !failed; ++j) {
        const float x = x0 + (x1 - x0) * static_cast<float>(j) / static_cast<float>(d);
        lua_pushvalue(L, f);
        lua_pushnumber(L, x);
        lua_pushnumber(L, z);
        // lua_pcall consumes the function and both arguments and leaves one value, the result or
        // the error, so the single pop at the end of the loop body fits each branch.
        if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
          if (lua_type(L, -1) == LUA_TSTRING)
            failed = MethodFailure::from_script(lua_tostring(L, -1));
          else
            failed = MethodFailure("error in the surface function");
        } else if (auto v = to_number(L, -1)) {
          values.back().push_back(static_cast<float>(*v));
        } else {
          failed = conversion_message("number", L, -1);
        }
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }
  if (failed) return failed;
  std::size_t columns = values.empty() ? 0 : values.front().size();
  // Rows may differ in length; the shortest sets the width and longer ones lose their tail. {{1,
  // 2, 3}, {4, 5}} is drawn as a 2 x 2 grid without the 3.
  for (const auto& row : values) columns = std::min(columns, row.size());
  if (values.size() < 2 || columns < 2)
    return std::string("scene:surface needs at least a 2x2 grid");
  const std::size_t rows = values.size();
  // columns - 1 and rows - 1 are divisors here, which is why fewer than two of either was refused
  // above. The first column falls on x0, the last on x1.
  auto grid = [&](std::size_t c, std::size_t rr) {
    return Vec3{x0 + (x1 - x0) * static_cast<float>(c) / static_cast<float>(columns - 1),
                values[rr][c],
                z0 + (z1 - z0) * static_cast<float>(rr) / static_cast<float>(rows - 1)};
  };
  for (std::size_t rr = 0; rr + 1 < rows; ++rr) {
    for (std::size_t c = 0; c + 1 < columns; ++c) {
      const Vec3 quad[4] = {grid(c, rr), grid(c + 1, rr), grid(c + 1, rr + 1), grid(c, rr + 1)};
      if (!wire) {
        if (auto f = push_face(scene, quad, 4, Vec3{0, 1, 0}, true)) return f;
      } else {
        // Each cell draws the two edges that leave its first corner, so neighbouring cells do not
        // repeat a shared edge: 3 x 3 points make 4 cells and 8 lines. Marks are not tested for
        // NaN as faces are; project_scene leaves such coordinates out of its bounds.
        if (auto f = check_marks(scene)) return f;
        scene.marks.push_back(SceneMark{SceneMark::Kind::Line, quad[0], quad[1]});
        scene.marks.push_back(SceneMark{SceneMark::Kind::Line, quad[0], quad[3]});
      }
    }
  }
  return std::nullopt;
}

// Vertices must be read before faces, since face indexes are checked against the finished list. No
// hint is given, so the order of a face's corners sets its normal, and the faces are double-sided.
Fail m_mesh(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.mesh");
  const int t = args.table(2);
  if (args.failed()) return args.error();
  if (auto failed = read_material(L, t, scene)) return failed;
  if (auto f = read_scene_color(L, t)) return f;
  Fail failed;
  std::vector<Vec3> vertices;
  if (push_field(L, t, "vertices") != LUA_TTABLE) {
    failed = conversion_message("table", L, -1);
  } else {
    for (lua_Integer i = 1; !failed; ++i) {
      if (lua_rawgeti(L, -1, i) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      Vec3 v;
      failed = read_vec3(L, -1, "mesh vertex", v);
      vertices.push_back(v);
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  if (failed) return failed;
  bool uvs = false;
  const int uv_type = push_field(L, t, "uvs");
  if (uv_type == LUA_TTABLE) {
    // The uv pairs are checked for being numbers and not kept. What remains is this flag, set even
    // by an empty table, which changes how the faces below are cut.
    uvs = true;
    for (lua_Integer i = 1; !failed; ++i) {
      const int type = lua_rawgeti(L, -1, i);
      if (type == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      if (type != LUA_TTABLE) {
        failed = conversion_message("table", L, -1);
      } else {
        for (int k = 1; k <= 2 && !failed; ++k) {
          lua_rawgeti(L, -1, k);
          if (!to_number(L, -1)) failed = conversion_message("number", L, -1);
          lua_pop(L, 1);
        }
      }
      lua_pop(L, 1);
    }
  } else if (uv_type != LUA_TNIL) {
    failed = conversion_message("table", L, -1);
  }
  lua_pop(L, 1);
  if (failed) return failed;
  if (push_field(L, t, "faces") != LUA_TTABLE) {
    failed = conversion_message("table", L, -1);
    lua_pop(L, 1);
    return failed;
  }
  for (lua_Integer i = 1; !failed; ++i) {
    const int type = lua_rawgeti(L, -1, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    std::vector<Vec3> corners;
    if (type != LUA_TTABLE) {
      failed = conversion_message("table", L, -1);
    } else {
      for (lua_Integer k = 1; !failed; ++k) {
        if (lua_rawgeti(L, -1, k) == LUA_TNIL) {
          lua_pop(L, 1);
          break;
        }
        auto index = to_number(L, -1);
        // The floor test refuses fractions and also NaN, which is unequal to itself. Infinity
        // passes it but fails the range test that follows. The cast to an unsigned position, and
        // the step from Lua's 1-based count, depend on both.
        if (!index || *index != std::floor(*index)) {
          failed = conversion_message("integer", L, -1);
        } else if (*index < 1 || *index > static_cast<double>(vertices.size())) {
          failed = "mesh face index " + display_text(L, -1) + " is out of range";
        } else {
          corners.push_back(vertices[static_cast<std::size_t>(*index) - 1]);
        }
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
    if (failed) break;
    // With uvs a quad is cut into two triangles, without them it stays one face. Faces of fewer
    // than three corners take the other branch, where push_polygon draws nothing.
    if (uvs && corners.size() >= 3) {
      for (std::size_t k = 1; k + 1 < corners.size() && !failed; ++k) {
        const Vec3 tri[3] = {corners[0], corners[k], corners[k + 1]};
        failed = push_face(scene, tri, 3, std::nullopt, true);
      }
    } else {
      failed = push_polygon(scene, corners, std::nullopt, true);
    }
  }
  lua_pop(L, 1);
  return failed;
}

// Checks the option's type and drops the value, so a `width` that is no number fails even though
// the marks do not record it.
Fail number_option(lua_State* L, int options, const char* name) {
  std::optional<double> value;
  return number_field(L, options, name, value);
}

// Takes two positions followed by options, or one table with `from` and `to`. The limit is tested
// first, so a full scene reports that before any wrong argument.
Fail m_scene_line(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  if (auto f = check_marks(scene)) return f;
  int from = 2, to = 3, options = 0;
  if (lua_istable(L, 2) && lua_isnoneornil(L, 3)) {
    if (push_field(L, 2, "from") != LUA_TNIL) {
      // Both values stay on the stack, since read_vec3 reads them from there later, and lua_gettop
      // gives each an absolute slot. The table in slot 2 then doubles as the options.
      from = lua_gettop(L);
      push_field(L, 2, "to");
      to = lua_gettop(L);
      options = 2;
    } else {
      lua_pop(L, 1);
    }
  }
  if (!options) {
    ArgReader args(L, "Scene.line");
    options = args.optional_table(4);
    if (args.failed()) return args.error();
  }
  if (auto f = read_scene_color(L, options)) return f;
  if (auto f = number_option(L, options, "width")) return f;
  Vec3 a, b;
  if (auto f = read_vec3(L, from, "line start", a)) return f;
  if (auto f = read_vec3(L, to, "line end", b)) return f;
  scene.marks.push_back(SceneMark{SceneMark::Kind::Line, a, b});
  return std::nullopt;
}

// Joins n points with n - 1 lines, so an empty list or a single point draws nothing. The points
// are all read first: a bad one anywhere leaves no line, while reaching the mark limit midway
// keeps the lines already pushed.
Fail m_path(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.path");
  const int points = args.table(2);
  const int options = args.optional_table(3);
  if (args.failed()) return args.error();
  if (auto f = read_scene_color(L, options)) return f;
  if (auto f = number_option(L, options, "width")) return f;
  std::vector<Vec3> list;
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, points, i) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    Vec3 p;
    Fail failed = read_vec3(L, -1, "path point", p);
    lua_pop(L, 1);
    if (failed) return failed;
    list.push_back(p);
  }
  for (std::size_t k = 0; k + 1 < list.size(); ++k) {
    if (auto f = check_marks(scene)) return f;
    scene.marks.push_back(SceneMark{SceneMark::Kind::Line, list[k], list[k + 1]});
  }
  return std::nullopt;
}

// The position and options of s:point and s:sprite: (at, options) or one table with `at`.
int split_position(lua_State* L, int& options) {
  // Returns the stack slot of the position. The one-table form applies only when `at` is itself a
  // table, which is then left on the stack for the caller. options becomes 2 or 3, or stays 0 for
  // none; a third argument that is not a table also gives 0, and m_point and m_sprite test for
  // that.
  options = 0;
  if (lua_istable(L, 2) && lua_isnoneornil(L, 3)) {
    if (push_field(L, 2, "at") == LUA_TTABLE) {
      options = 2;
      return lua_gettop(L);
    }
    lua_pop(L, 1);
  }
  if (lua_istable(L, 3)) options = 3;
  return 2;
}

Fail m_point(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  if (auto f = check_marks(scene)) return f;
  int options = 0;
  const int at = split_position(L, options);
  // The third argument is present but is not a table. ArgReader is asked for it here only to
  // obtain the error to return.
  if (options == 0 && !lua_isnoneornil(L, 3)) {
    ArgReader args(L, "Scene.point");
    args.optional_table(3);
    return args.error();
  }
  if (auto f = read_scene_color(L, options)) return f;
  if (auto f = number_option(L, options, "radius")) return f;
  Vec3 p;
  if (auto f = read_vec3(L, at, "point", p)) return f;
  // A point has one position, stored as both ends of the mark; project_scene reads the second end
  // for lines alone.
  scene.marks.push_back(SceneMark{SceneMark::Kind::Point, p, p});
  return std::nullopt;
}

// A non-nil `at` of whatever type selects the one-table form here, so a wrong one is reported by
// read_vec3. In the other form the options sit in slot 4.
Fail m_label(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  if (auto f = check_marks(scene)) return f;
  int at = 2, options = 0;
  if (lua_istable(L, 2) && lua_isnoneornil(L, 3)) {
    if (push_field(L, 2, "at") != LUA_TNIL) {
      at = lua_gettop(L);
      options = 2;
    } else {
      lua_pop(L, 1);
    }
  }
  if (!options) {
    ArgReader args(L, "Scene.label");
    options = args.optional_table(4);
    if (args.failed()) return args.error();
  }
  if (auto f = read_scene_color(L, options)) return f;
  std::optional<std::string> size;
  if (auto f = text_field(L, options, "size", size)) return f;
  // Parsed for the error alone; the size itself is not kept.
  if (size) {
    auto parsed = parse_text_size(*size);
    if (!parsed) return to_string(parsed.error());
  }
  Vec3 p;
  if (auto f = read_vec3(L, at, "label", p)) return f;
  scene.marks.push_back(SceneMark{SceneMark::Kind::Label, p, p});
  return std::nullopt;
}

// Adds no face or mark: its effect is the image listed by use_asset. That comes before `intensity`
// is checked, so a wrong intensity still leaves the image in the list.
Fail m_environment(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.environment");
  const int t = args.table(2);
  if (args.failed()) return args.error();
  std::optional<std::string> asset;
  if (auto f = text_field(L, t, "asset", asset)) return f;
  if (!asset) return std::string("s:environment needs asset = \"name.hdr\"");
  if (auto f = use_asset(scene, *asset)) return f;
  if (auto f = number_option(L, t, "intensity")) return f;
  return std::nullopt;
}

// Sprites use up the same limit as the other marks. project_scene passes over them, so their
// number is kept apart in scene.sprites.
Fail m_sprite(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  if (auto f = check_marks(scene)) return f;
  int options = 0;
  const int at = split_position(L, options);
  if (options == 0 && !lua_isnoneornil(L, 3)) {
    ArgReader args(L, "Scene.sprite");
    args.optional_table(3);
    return args.error();
  }
  Vec3 p;
  if (auto f = read_vec3(L, at, "sprite", p)) return f;
  if (options) {
    if (auto f = number_option(L, options, "size")) return f;
    // Either field, both or neither may be given. When both name the same image, use_asset lists
    // it once.
    for (const char* name : {"texture", "asset"}) {
      std::optional<std::string> image;
      if (auto f = text_field(L, options, name, image)) return f;
      if (image)
        if (auto f = use_asset(scene, *image)) return f;
    }
    if (auto f = read_scene_color(L, options)) return f;
    if (auto f = number_option(L, options, "glow")) return f;
  }
  scene.marks.push_back(SceneMark{SceneMark::Kind::Sprite, p, p});
  ++scene.sprites;
  return std::nullopt;
}

// Draws a square of lines at height y, centred on the origin. Each pass adds one line along z and
// one along x, so n cells take 2(n + 1) lines: 22 for the default size 10 and step 1.
Fail m_grid(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.grid");
  const int t = args.optional_table(2);
  if (args.failed()) return args.error();
  std::optional<double> size_value, step_value, y_value;
  if (auto f = number_field(L, t, "size", size_value)) return f;
  if (auto f = number_field(L, t, "step", step_value)) return f;
  if (auto f = number_field(L, t, "y", y_value)) return f;
  double size = size_value ? std::fabs(*size_value) : 10;
  // The negated test lifts NaN to the minimum as well as 0. The step is treated the same way, so
  // the division below has no zero divisor.
  if (!(size >= 0.1)) size = 0.1;
  double step = step_value ? std::fabs(*step_value) : 1;
  if (!(step >= 0.01)) step = 0.01;
  const float y = static_cast<float>(y_value.value_or(0));
  // The cell count is rounded and the cells stretched to fill the size: size 10 with step 3 gives
  // 3 cells and lines at -5, -1.67, 1.67 and 5. The cap of 200 cells means size 1000 with step 1
  // gets cells 5 wide.
  const int n = static_cast<int>(clamp(std::round(size / step), 1, 200));
  const float h = static_cast<float>(size / 2);
  for (int i = 0; i <= n; ++i) {
    if (auto f = check_marks(scene)) return f;
    const float u = static_cast<float>(i * size / n) - h;
    scene.marks.push_back(SceneMark{SceneMark::Kind::Line, {u, y, -h}, {u, y, h}});
    scene.marks.push_back(SceneMark{SceneMark::Kind::Line, {-h, y, u}, {h, y, u}});
  }
  return std::nullopt;
}

Fail m_axes(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.axes");
  const int t = args.optional_table(2);
  if (args.failed()) return args.error();
  std::optional<double> size_value;
  if (auto f = number_field(L, t, "size", size_value)) return f;
  const float size = static_cast<float>(size_value.value_or(1));
  std::string labels[3] = {"x", "y", "z"};
  Fail failed;
  const int type = push_field(L, t, "labels");
  if (type == LUA_TTABLE) {
    for (int i = 0; i < 3 && !failed; ++i) {
      // A labels table replaces all three defaults: a missing entry clears its label, so {"east"}
      // names the x axis alone and {} names none.
      lua_rawgeti(L, -1, i + 1);
      if (lua_isnil(L, -1))
        labels[i].clear();
      else if (auto text = to_text(L, -1))
        labels[i] = *text;
      else
        failed = conversion_message("string", L, -1);
      lua_pop(L, 1);
    }
  } else if (type != LUA_TNIL) {
    failed = conversion_message("table", L, -1);
  }
  lua_pop(L, 1);
  if (failed) return failed;
  const Vec3 axes[3] = {{size, 0, 0}, {0, size, 0}, {0, 0, size}};
  for (int i = 0; i < 3; ++i) {
    if (auto f = check_marks(scene)) return f;
    scene.marks.push_back(SceneMark{SceneMark::Kind::Line, {0, 0, 0}, axes[i]});
    if (!labels[i].empty()) {
      // The label sits 8 percent beyond the tip of its axis, at 2.16 for a size of 2.
      const Vec3 at{axes[i].x * 1.08f, axes[i].y * 1.08f, axes[i].z * 1.08f};
      scene.marks.push_back(SceneMark{SceneMark::Kind::Label, at, at});
    }
  }
  return std::nullopt;
}

// A point prop, or a number standing for (0, n, 0) (`rotate`) or (n, n, n) (`scale`).
Fail point_or_number(lua_State* L, int table, const char* name, const char* label, bool uniform,
                     std::optional<Vec3>& out) {
  // An absent field leaves out empty, so that m_model can fall back to a scale of (1, 1, 1) and no
  // turn. A rotate of 90 arrives as (0, 90, 0), a quarter turn about y.
  Fail failed;
  const int type = push_field(L, table, name);
  if (type == LUA_TNUMBER) {
    const float n = static_cast<float>(lua_tonumber(L, -1));
    out = uniform ? Vec3{n, n, n} : Vec3{0, n, 0};
  } else if (type != LUA_TNIL) {
    Vec3 v;
    failed = read_vec3(L, -1, label, v);
    out = v;
  }
  lua_pop(L, 1);
  return failed;
}

// Copies a loaded model's triangles into the scene as faces, each scaled, turned and moved. The
// props are all read before the first face is pushed. `at` may be left out here, unlike for box,
// sphere and cylinder, and is then the origin.
Fail m_model(lua_State* L, void* r) {
  auto& scene = scene_of(r);
  ArgReader args(L, "Scene.model");
  const int t = args.table(2);
  if (args.failed()) return args.error();
  std::optional<std::string> asset;
  if (auto f = text_field(L, t, "asset", asset)) return f;
  if (!asset) return std::string("s:model needs asset = \"name.glb\"");
  if (!scene.models) return std::string("models are not available in this draw");
  // Shared ownership keeps the model alive until its triangles have been copied.
  std::shared_ptr<const GltfModel> model;
  {
    auto loaded = load_model(*scene.assets, *scene.models, *asset);
    if (!loaded) return to_string(loaded.error());
    model = *loaded;
  }
  Vec3 at{};
  if (push_field(L, t, "at") != LUA_TNIL) {
    Fail failed = read_vec3(L, -1, "model at", at);
    lua_pop(L, 1);
    if (failed) return failed;
  } else {
    lua_pop(L, 1);
  }
  std::optional<Vec3> scale_value, rotate;
  if (auto f = point_or_number(L, t, "scale", "model scale", true, scale_value)) return f;
  std::optional<double> fit;
  if (auto f = number_field(L, t, "fit", fit)) return f;
  if (auto f = point_or_number(L, t, "rotate", "rotate", false, rotate)) return f;
  if (auto f = read_scene_color(L, t)) return f;
  std::optional<std::string> texture;
  // Read here because the loop below must know whether a texture replaces the model's own images.
  // read_material reads the field again, and use_asset then finds the key already listed.
  if (auto f = text_field(L, t, "texture", texture)) return f;
  if (texture)
    if (auto f = use_asset(scene, *texture)) return f;
  if (auto f = read_material(L, t, scene)) return f;

  Vec3 scale = scale_value.value_or(Vec3{1, 1, 1});
  Vec3 centre{};
  if (fit) {
    // `fit` brings the longest side of the model's box to that length and puts the box centre on
    // `at`. A 2 x 4 x 1 box with fit 2 gets the factor 0.5 and becomes 1 x 2 x 0.5; a `scale`
    // multiplies on top. The floor of 1e-6 avoids dividing by zero for a model without extent.
    const float extent = std::max({model->max[0] - model->min[0], model->max[1] - model->min[1],
                                   model->max[2] - model->min[2], 1e-6f});
    const float factor = std::fabs(static_cast<float>(*fit)) / extent;
    scale = Vec3{scale.x * factor, scale.y * factor, scale.z * factor};
    centre = Vec3{(model->min[0] + model->max[0]) / 2, (model->min[1] + model->max[1]) / 2,
                  (model->min[2] + model->max[2]) / 2};
  }
  float R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  if (rotate) {
    // Angles are in degrees. The matrix turns about x first, then y, then z: (0, 90, 0) sends the
    // point (1, 0, 0) to (0, 0, -1).
    const float k = kPi / 180;
    const float sx = std::sin(rotate->x * k), cx = std::cos(rotate->x * k);
    const float sy = std::sin(rotate->y * k), cy = std::cos(rotate->y * k);
    const float sz = std::sin(rotate->z * k), cz = std::cos(rotate->z * k);
    const float rows[3][3] = {{cy * cz, sx * sy * cz - cx * sz, cx * sy * cz + sx * sz},
                              {cy * sz, cx * cz + sx * sy * sz, cx * sy * sz - sx * cz},
                              {-sy, sx * cy, cx * cy}};
    std::memcpy(R, rows, sizeof R);
  }
  auto turn = [&](Vec3 v) {
    return Vec3{R[0][0] * v.x + R[0][1] * v.y + R[0][2] * v.z,
                R[1][0] * v.x + R[1][1] * v.y + R[1][2] * v.z,
                R[2][0] * v.x + R[2][1] * v.y + R[2][2] * v.z};
  };
  // Each model image the faces use is listed once per scene.
  std::vector<bool> registered(model->images.size(), false);
  for (const auto& triangle : model->triangles) {
    const auto& material = model->materials[triangle.material];
    if (!texture && material.texture && triangle.has_uvs &&
        *material.texture < model->images.size() && !registered[*material.texture]) {
      // Spares the key search for later triangles that share this image. The search itself is
      // still needed, because an earlier s:model call in the same scene may have listed the key.
      registered[*material.texture] = true;
      const std::string key = "model:" + *asset + ":" + std::to_string(*material.texture);
      bool seen = false;
      for (const auto& use : scene.used_assets) seen = seen || use.key == key;
      if (!seen) scene.used_assets.push_back(SceneAssetUse{key, model->images[*material.texture]});
    }
    Vec3 corners[3];
    Vec3 hint{};
    for (int c = 0; c < 3; ++c) {
      const auto& p = triangle.positions[static_cast<std::size_t>(c)];
      const Vec3 local{(p[0] - centre.x) * scale.x, (p[1] - centre.y) * scale.y,
                       (p[2] - centre.z) * scale.z};
      // The order matters: centre, scale, turn, then move. Turning before scaling would stretch
      // along the wrong axes, and adding `at` sooner would scale and turn the position too.
      corners[c] = add(at, turn(local));
      if (triangle.has_normals) {
        const auto& n = triangle.normals[static_cast<std::size_t>(c)];
        // Normals are divided by the scale, not multiplied, to stay at right angles to a stretched
        // surface: with scale (2, 1, 1) the normal (1, 1, 0) becomes (0.5, 1, 0) before it is
        // brought to unit length.
        Vec3 u{n[0] / scale.x, n[1] / scale.y, n[2] / scale.z};
        const float len = length(u);
        u = len < 1e-9f ? Vec3{0, 1, 0} : Vec3{u.x / len, u.y / len, u.z / len};
        hint = add(hint, turn(u));
      }
    }
    std::optional<Vec3> outward;
    // The summed corner normals only pick the side; the stored normal is the flat one that
    // push_face computes. A mirroring scale such as (-1, 1, 1) reverses the corner order, and this
    // hint turns the normal back outward.
    if (triangle.has_normals) outward = hint;
    if (auto f = push_face(scene, corners, 3, outward, material.double_sided)) return f;
  }
  return std::nullopt;
}

void get_scene_time(lua_State* L, void* r) {
  lua_pushnumber(L, scene_of(r).time);
}

// Each row gives a name, a getter and a method, one of the two being null: `time` is read as a
// value, the rest are called. run_scene_draw passes the array with its size, so a new method needs
// only a row here.
constexpr NativeMember kScene[] = {
    {"time", get_scene_time, nullptr}, {"box", nullptr, m_box},
    {"sphere", nullptr, m_sphere},     {"cylinder", nullptr, m_cylinder},
    {"surface", nullptr, m_surface},   {"mesh", nullptr, m_mesh},
    {"line", nullptr, m_scene_line},   {"path", nullptr, m_path},
    {"point", nullptr, m_point},       {"label", nullptr, m_label},
    {"model", nullptr, m_model},       {"environment", nullptr, m_environment},
    {"sprite", nullptr, m_sprite},     {"grid", nullptr, m_grid},
    {"axes", nullptr, m_axes},
};

}  // namespace

// The result points into the map and is good only while that entry lives. A miss returns the names
// the map does hold along with the one asked for.
std::expected<const std::string*, MissingAsset> find_asset(const AssetMap& assets,
                                                           const std::string& name) {
  if (auto it = assets.find(name); it != assets.end()) return &it->second;
  MissingAsset missing{name, {}};
  for (const auto& [key, bytes] : assets) missing.names.push_back(key);
  return std::unexpected(std::move(missing));
}

// Counts the faces and marks, sprites aside, that face a camera at this yaw and pitch; things
// hidden behind others still count. It fits a box around the scene, places the eye, then tests
// each item. A unit box at yaw 0 and pitch 0 counts 1, its front, because the other five normals
// point away from the eye.
std::size_t project_scene(const SceneRecord& scene, float yaw, float pitch) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  Vec3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
  auto grow = [&](Vec3 p) {
    // Each axis skips NaN by itself, so a mark with one NaN part still widens the box along the
    // others.
    if (!std::isnan(p.x)) lo.x = std::min(lo.x, p.x), hi.x = std::max(hi.x, p.x);
    if (!std::isnan(p.y)) lo.y = std::min(lo.y, p.y), hi.y = std::max(hi.y, p.y);
    if (!std::isnan(p.z)) lo.z = std::min(lo.z, p.z), hi.z = std::max(hi.z, p.z);
  };
  for (const auto& face : scene.faces)
    for (int i = 0; i < face.count; ++i) grow(face.corners[i]);
  for (const auto& mark : scene.marks) {
    if (mark.kind == SceneMark::Kind::Sprite) continue;
    grow(mark.a);
    if (mark.kind == SceneMark::Kind::Line) grow(mark.b);
  }
  // lo.x keeps its starting infinity when nothing has widened the box, as in a scene that is empty
  // or holds only sprites, and there is no centre to compute.
  if (std::isinf(lo.x)) return 0;
  const Vec3 c{(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
  const Vec3 e{(hi.x - lo.x) / 2, (hi.y - lo.y) / 2, (hi.z - lo.z) / 2};
  // The floor gives a scene of a single point some distance to be seen from; with a radius of 0
  // the eye would sit on the centre and have no direction.
  const float radius = std::max(length(e), 0.001f);
  // 1.52 is just short of a quarter turn, about 1.571, so the eye does not stand exactly above or
  // below the centre. At yaw 0 and pitch 0 it is 4 radii away along +z.
  const float p = static_cast<float>(clamp(pitch, -1.52, 1.52));
  const Vec3 eye = add(c, Vec3{4 * radius * std::cos(p) * std::sin(yaw), 4 * radius * std::sin(p),
                               4 * radius * std::cos(p) * std::cos(yaw)});
  Vec3 f = sub(c, eye);
  const float flen = length(f);
  f = flen < 1e-9f ? Vec3{0, 1, 0} : Vec3{f.x / flen, f.y / flen, f.z / flen};
  const float near = 0.02f * 4 * radius;
  // The negation makes a NaN distance count as in front, so a mark with a NaN part is still
  // counted.
  auto in_front = [&](Vec3 q) { return !(dot(sub(q, eye), f) < near); };
  std::size_t visible = 0;
  for (const auto& face : scene.faces) {
    bool ok = true;
    Vec3 g{};
    for (int i = 0; i < face.count; ++i) {
      ok = ok && in_front(face.corners[i]);
      g = add(g, face.corners[i]);
    }
    g = Vec3{g.x / face.count, g.y / face.count, g.z / face.count};
    // A single-sided face counts unless its normal points away from the eye; edge-on, where the
    // product is 0, it still counts. The hints given to push_face decide the outcome here.
    if (ok && (face.double_sided || !(dot(face.normal, sub(eye, g)) < 0))) ++visible;
  }
  for (const auto& mark : scene.marks) {
    if (mark.kind == SceneMark::Kind::Sprite) continue;
    if (in_front(mark.a) && (mark.kind != SceneMark::Kind::Line || in_front(mark.b))) ++visible;
  }
  return visible;
}

// Calls the script function with a scene object whose methods fill a fresh record, and returns
// that record. If the call fails, what was gathered is dropped and only the error comes back.
std::expected<SceneRecord, VmError> run_scene_draw(Vm& vm, Ref fn, const AssetMap& assets,
                                                   ModelCache& models,
                                                   std::chrono::steady_clock::duration budget) {
  auto* L = static_cast<lua_State*>(vm.state());
  register_native_type(L, NativeType::Scene, kScene, std::size(kScene));
  SceneRecord scene;
  // Both pointers are borrowed, and the returned record still holds them, so the assets and the
  // model cache must outlive it.
  scene.assets = &assets;
  scene.models = &models;
  auto called = call_with_object(vm, fn, NativeType::Scene, &scene, {0.0}, budget);
  if (!called) return std::unexpected(called.error());
  return scene;
}

}  // namespace rovedizi::visual::script
