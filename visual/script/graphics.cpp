// The canvas drawing object: each method turns its arguments into flat shapes (strokes, fills,
// text runs) under the frame's limits; curves are flattened here.

#include <cmath>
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

// An empty fill or stroke means that part is not drawn; an empty dash means none was asked for.
struct Style {
  std::optional<Color> fill, stroke;
  float width = 1;
  std::optional<float> dash;
};

Color text_color() {
  return Color{};
}

Fail read_color(lua_State* L, int table, const char* name, std::optional<Color>& out) {
  push_field(L, table, name);
  auto color = resolve_color(L, -1);
  lua_pop(L, 1);
  if (!color) return to_string(color.error());
  out = *color;
  return std::nullopt;
}

// The style props of one call; `fill_first` for filled shapes.
Fail read_stroke(lua_State* L, int table, bool fill_first, Style& style) {
  // The three colours are read before being assigned, because what `color` means depends on
  // whether `fill` is present.
  std::optional<Color> c, f, s;
  if (auto failed = read_color(L, table, "color", c)) return failed;
  if (auto failed = read_color(L, table, "fill", f)) return failed;
  if (auto failed = read_color(L, table, "stroke", s)) return failed;
  // With only color = red, a filled shape gets a red fill and no stroke, while a line gets a red
  // stroke. With color = red and fill = blue, both kinds get a blue fill and a red stroke, unless
  // `stroke` overrides the red.
  if (fill_first && c && !f) {
    style.fill = c;
    style.stroke = s;
  } else {
    style.fill = f;
    style.stroke = s ? s : c;
  }
  // A call without colours still draws: the default goes to the part that suits the shape.
  if (!style.fill && !style.stroke) {
    if (fill_first)
      style.fill = text_color();
    else
      style.stroke = text_color();
  }
  std::optional<double> value;
  if (auto failed = number_field(L, table, "alpha", value)) return failed;
  if (value) {
    float alpha = static_cast<float>(*value);
    // The factor multiplies the colour's own alpha: 0.5 on a colour of alpha 0.5 gives 0.25, and
    // 1.5 counts as 1. NaN skips the clamp and carries through to the colour.
    if (!std::isnan(alpha)) alpha = static_cast<float>(clamp(alpha, 0, 1));
    if (style.fill) style.fill->alpha *= alpha;
    if (style.stroke) style.stroke->alpha *= alpha;
  }
  // number_field does not touch its output for an absent field, so without this reset the alpha
  // would be taken as the width.
  value.reset();
  if (auto failed = number_field(L, table, "width", value)) return failed;
  // A width of 0.1 becomes 0.25 and 100 becomes 32; only an absent one gives 1.
  style.width = value ? static_cast<float>(clamp(*value, 0.25, 32)) : 1.0f;
  value.reset();
  if (auto failed = number_field(L, table, "dash", value)) return failed;
  if (value) style.dash = static_cast<float>(clamp(*value, 1, 64));
  return std::nullopt;
}

// Accepts two layouts, chosen by the first element: nested pairs {{0, 0}, {10, 5}} or a flat list
// {0, 0, 10, 5}. Both give the same two points. An empty table takes the flat road and gives none.
Fail read_points(lua_State* L, int table, std::vector<Point2>& out) {
  auto number_at = [&](int index, float& into) -> Fail {
    auto value = to_number(L, index);
    if (!value) return conversion_message("number", L, index);
    into = static_cast<float>(*value);
    return std::nullopt;
  };
  if (lua_rawgeti(L, table, 1) == LUA_TTABLE) {
    lua_pop(L, 1);
    for (lua_Integer i = 1;; ++i) {
      const int type = lua_rawgeti(L, table, i);
      // The nested list ends at the first nil, so pairs after a gap are not read.
      if (type == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      Fail failed;
      Point2 p;
      if (type != LUA_TTABLE) {
        failed = conversion_message("table", L, -1);
      } else {
        lua_rawgeti(L, -1, 1);
        failed = number_at(-1, p.x);
        lua_pop(L, 1);
        if (!failed) {
          lua_rawgeti(L, -1, 2);
          failed = number_at(-1, p.y);
          lua_pop(L, 1);
        }
      }
      // Pops the pair itself only after the message has been built from it; each branch above has
      // already removed the coordinates it pushed.
      lua_pop(L, 1);
      if (failed) return failed;
      out.push_back(p);
    }
  } else {
    lua_pop(L, 1);
    const auto n = static_cast<lua_Integer>(lua_rawlen(L, table));
    // A trailing odd number is ignored: with n = 5 the loop runs for i = 1 and 3 and gives two
    // points.
    for (lua_Integer i = 1; i + 1 <= n; i += 2) {
      Point2 p;
      lua_rawgeti(L, table, i);
      Fail failed = number_at(-1, p.x);
      lua_pop(L, 1);
      if (!failed) {
        lua_rawgeti(L, table, i + 1);
        failed = number_at(-1, p.y);
        lua_pop(L, 1);
      }
      if (failed) return failed;
      out.push_back(p);
    }
  }
  // Checked after narrowing to float, on the values the shape would actually store.
  for (const auto& p : out) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
      return std::string("a point is NaN or infinite");
  }
  return std::nullopt;
}

// Returns n + 1 points with both ends included. The segment count grows with the square root of
// the arc length: a full circle of radius 100 has length 628.3, so raw is about 62.7 and n is 62.
std::vector<Point2> arc_points(float cx, float cy, float r, float a0, float a1) {
  const double radius = std::isnan(r) ? 1.0 : std::max<double>(r, 1.0);
  const double raw = 2.5 * std::sqrt(radius * std::fabs(static_cast<double>(a1) - a0));
  // Casting NaN to int is undefined, so a NaN angle gives n = 0 and a single point at a0; the loop
  // tests n for the same reason, to avoid dividing by zero.
  const int n = std::isnan(raw) ? 0 : static_cast<int>(clamp(raw, 6, 160));
  std::vector<Point2> out;
  out.reserve(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    const float theta =
        n == 0 ? a0 : a0 + (a1 - a0) * static_cast<float>(i) / static_cast<float>(n);
    out.push_back(Point2{cx + r * std::cos(theta), cy + r * std::sin(theta)});
  }
  return out;
}

// The common gate for shapes entering the frame. With 39,999 shapes stored one more is accepted;
// with 40,000 it is refused.
Fail push_shape(CanvasFrame& frame, CanvasShape shape) {
  if (frame.shapes.size() >= kCanvasShapes)
    return std::string("a canvas draws at most 40000 shapes per frame");
  // The total is raised before the test, so the points of a refused shape stay counted. A text run
  // has one position and counts as one point.
  frame.points += shape.kind == CanvasShape::Kind::Text ? 1 : shape.points.size();
  if (frame.points > kCanvasPoints)
    return std::string("a canvas draws at most 200000 points per frame");
  frame.shapes.push_back(std::move(shape));
  return std::nullopt;
}

// The colour is passed apart from the style because open lines may fall back to the fill colour.
Fail push_stroke(CanvasFrame& frame, std::vector<Point2> points, bool closed, const Style& style,
                 const std::optional<Color>& color) {
  CanvasShape shape;
  shape.kind = CanvasShape::Kind::Stroke;
  shape.points = std::move(points);
  shape.closed = closed;
  shape.width = style.width;
  shape.dash = style.dash;
  shape.color = color;
  return push_shape(frame, std::move(shape));
}

// The fill goes in first so that the stroke follows it in the shape order. Drawing both spends the
// limits twice: a plain rectangle with fill and stroke costs two shapes and eight points.
Fail push_outline(CanvasFrame& frame, const std::vector<Point2>& points, const Style& style) {
  if (style.fill) {
    CanvasShape fill;
    fill.kind = CanvasShape::Kind::Fill;
    fill.points = points;
    fill.color = style.fill;
    if (auto failed = push_shape(frame, std::move(fill))) return failed;
  }
  if (style.stroke) return push_stroke(frame, points, true, style, style.stroke);
  return std::nullopt;
}

// The cast relies on run_canvas_draw passing a CanvasFrame as the record for this member list.
CanvasFrame& frame_of(void* record) {
  return *static_cast<CanvasFrame*>(record);
}

void get_width(lua_State* L, void* r) {
  lua_pushnumber(L, frame_of(r).width);
}
void get_height(lua_State* L, void* r) {
  lua_pushnumber(L, frame_of(r).height);
}
void get_time(lua_State* L, void* r) {
  lua_pushnumber(L, frame_of(r).time);
}
void get_pointer(lua_State* L, void* r) {
  auto& frame = frame_of(r);
  // Recorded before the has_pointer test, so the frame shows that the script asked even when the
  // answer is nil.
  frame.pointer_read = true;
  if (!frame.has_pointer) {
    lua_pushnil(L);
    return;
  }
  // A new table is made for each read, so a script changing it does not alter the frame.
  lua_createtable(L, 0, 3);
  lua_pushnumber(L, frame.pointer.x);
  lua_setfield(L, -2, "x");
  lua_pushnumber(L, frame.pointer.y);
  lua_setfield(L, -2, "y");
  lua_pushboolean(L, frame.pointer_down);
  lua_setfield(L, -2, "down");
}

Fail m_line(lua_State* L, void* r) {
  ArgReader args(L, "Graphics.line");
  // Positions start at 2 because self is argument 1. The declarators are evaluated left to right,
  // so the leftmost bad argument is the one reported.
  const float x1 = args.number(2), y1 = args.number(3), x2 = args.number(4), y2 = args.number(5);
  const int style_at = args.optional_table(6);
  if (args.failed()) return args.error();
  Style style;
  if (auto failed = read_stroke(L, style_at, false, style)) return failed;
  // With only `fill` given, read_stroke leaves the stroke empty and adds no default, so the line
  // takes the fill colour instead of vanishing.
  return push_stroke(frame_of(r), {{x1, y1}, {x2, y2}}, false, style,
                     style.stroke ? style.stroke : style.fill);
}

Fail m_polyline(lua_State* L, void* r) {
  ArgReader args(L, "Graphics.polyline");
  const int points_at = args.table(2);
  const int style_at = args.optional_table(3);
  if (args.failed()) return args.error();
  Style style;
  if (auto failed = read_stroke(L, style_at, false, style)) return failed;
  std::vector<Point2> points;
  if (auto failed = read_points(L, points_at, points)) return failed;
  // Too few points draw nothing and raise nothing, but a bad style or point has already failed by
  // now.
  if (points.size() < 2) return std::nullopt;
  return push_stroke(frame_of(r), std::move(points), false, style,
                     style.stroke ? style.stroke : style.fill);
}

Fail m_polygon(lua_State* L, void* r) {
  ArgReader args(L, "Graphics.polygon");
  const int points_at = args.table(2);
  const int style_at = args.optional_table(3);
  if (args.failed()) return args.error();
  Style style;
  if (auto failed = read_stroke(L, style_at, true, style)) return failed;
  std::vector<Point2> points;
  if (auto failed = read_points(L, points_at, points)) return failed;
  // An area needs three points; fewer are skipped quietly, after the same argument checks.
  if (points.size() < 3) return std::nullopt;
  return push_outline(frame_of(r), points, style);
}

Fail m_rect(lua_State* L, void* r) {
  ArgReader args(L, "Graphics.rect");
  float x = args.number(2), y = args.number(3), w = args.number(4), h = args.number(5);
  const int style_at = args.optional_table(6);
  if (args.failed()) return args.error();
  std::optional<double> radius_value;
  if (auto failed = number_field(L, style_at, "radius", radius_value)) return failed;
  Style style;
  if (auto failed = read_stroke(L, style_at, true, style)) return failed;
  // A negative size is turned into the same rectangle with its origin moved: x = 10, w = -4
  // becomes x = 6, w = 4. The radius limit below needs non-negative sides.
  if (w < 0) x += w, w = -w;
  if (h < 0) y += h, h = -h;
  float radius = static_cast<float>(radius_value.value_or(0));
  // The radius is held to half the shorter side, so corner arcs cannot overlap: a 40 by 10
  // rectangle allows at most 5.
  const float m = std::min(w, h) / 2;
  if (!std::isnan(radius)) radius = radius < 0 ? 0 : radius > m ? m : radius;
  std::vector<Point2> outline;
  // A NaN radius takes the rounded road, so its outline's points are NaN like the radius.
  if (radius < 0.25f) {
    outline = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  } else {
    constexpr float pi = std::numbers::pi_v<float>;
    // The quarter arcs are listed in outline order, each ending where a straight side begins. The
    // first runs from (x + w - radius, y) to (x + w, y + radius), and the sides are simply the
    // joins between consecutive arcs.
    const struct {
      float cx, cy, a0, a1;
    } corners[] = {{x + w - radius, y + radius, -pi / 2, 0},
                   {x + w - radius, y + h - radius, 0, pi / 2},
                   {x + radius, y + h - radius, pi / 2, pi},
                   {x + radius, y + radius, pi, 3 * pi / 2}};
    for (const auto& c : corners) {
      auto arc = arc_points(c.cx, c.cy, radius, c.a0, c.a1);
      outline.insert(outline.end(), arc.begin(), arc.end());
    }
  }
  return push_outline(frame_of(r), outline, style);
}

Fail m_circle(lua_State* L, void* r) {
  ArgReader args(L, "Graphics.circle");
  const float x = args.number(2), y = args.number(3), radius = args.number(4);
  const int style_at = args.optional_table(5);
  if (args.failed()) return args.error();
  Style style;
  if (auto failed = read_stroke(L, style_at, true, style)) return failed;
  auto points = arc_points(x, y, std::fabs(radius), 0, 2 * std::numbers::pi_v<float>);
  // The point at a full turn repeats the one at angle 0; the outline is closed anyway, so the
  // duplicate is dropped.
  if (!points.empty()) points.pop_back();
  return push_outline(frame_of(r), points, style);
}

Fail m_arc(lua_State* L, void* r) {
  ArgReader args(L, "Graphics.arc");
  const float x = args.number(2), y = args.number(3), radius = args.number(4);
  const float a0 = args.number(5), a1 = args.number(6);
  const int style_at = args.optional_table(7);
  if (args.failed()) return args.error();
  std::optional<double> inner;
  // An `inner` or `fill` field makes the arc a closed sector; otherwise it stays an open stroke.
  // This is settled before read_stroke, because it decides whether `color` means fill or stroke.
  bool sector = false;
  if (style_at) {
    if (auto failed = number_field(L, style_at, "inner", inner)) return failed;
    sector = inner.has_value();
    if (!sector) {
      sector = push_field(L, style_at, "fill") != LUA_TNIL;
      lua_pop(L, 1);
    }
  }
  Style style;
  if (auto failed = read_stroke(L, style_at, sector, style)) return failed;
  auto points = arc_points(x, y, std::fabs(radius), a0, a1);
  if (!sector)
    return push_stroke(frame_of(r), std::move(points), false, style,
                       style.stroke ? style.stroke : style.fill);
  const float inner_radius = static_cast<float>(inner.value_or(0));
  // A ring segment runs along the outer arc and back along the inner one in reverse, which keeps
  // it a single outline. Without a positive inner radius the centre is added instead, giving a pie
  // slice.
  if (inner_radius > 0) {
    auto back = arc_points(x, y, inner_radius, a0, a1);
    points.insert(points.end(), back.rbegin(), back.rend());
  } else {
    points.push_back(Point2{x, y});
  }
  return push_outline(frame_of(r), points, style);
}

// An absent field leaves `out` empty without failing, so callers can tell it from a word that was
// given.
Fail word_field(lua_State* L, int table, const char* name, std::optional<std::string>& out) {
  Fail failed;
  if (push_field(L, table, name) != LUA_TNIL) {
    out = to_text(L, -1);
    if (!out) failed = conversion_message("string", L, -1);
  }
  lua_pop(L, 1);
  return failed;
}

Fail m_text(lua_State* L, void* r) {
  ArgReader args(L, "Graphics.text");
  const float x = args.number(2), y = args.number(3);
  const int style_at = args.optional_table(5);
  if (args.failed()) return args.error();
  CanvasShape shape;
  shape.kind = CanvasShape::Kind::Text;
  shape.points = {{x, y}};
  // The text is optional: with no fourth argument it is empty, and the call draws nothing once the
  // style has been checked.
  shape.text = lua_gettop(L) >= 4 ? display_text(L, 4) : std::string();
  if (style_at) {
    std::optional<std::string> word;
    if (auto failed = word_field(L, style_at, "size", word)) return failed;
    // Size, weight and alignment are parsed so that an unknown word fails the call; the results
    // are not kept, and the shape takes only the colour from the style.
    if (word) {
      auto size = parse_text_size(*word);
      if (!size) return to_string(size.error());
    }
    // The weight is examined only when it is a Lua string; other types are passed over without an
    // error.
    if (push_field(L, style_at, "weight") == LUA_TSTRING) {
      auto weight = parse_font_weight(*to_text(L, -1));
      if (!weight) {
        lua_pop(L, 1);
        return to_string(weight.error());
      }
    }
    lua_pop(L, 1);
    if (auto failed = read_color(L, style_at, "color", shape.color)) return failed;
    for (const char* name : {"align", "baseline"}) {
      word.reset();
      if (auto failed = word_field(L, style_at, name, word)) return failed;
      if (word) {
        auto align = parse_alignment(*word);
        if (!align) return to_string(align.error());
      }
    }
  }
  // Tested after the style, so a wrong style word fails even for empty text.
  if (shape.text.empty()) return std::nullopt;
  // Line breaks become spaces, which keeps the run on one line.
  for (auto& c : shape.text)
    if (c == '\n') c = ' ';
  return push_shape(frame_of(r), std::move(shape));
}

// Each entry fills exactly one of the two pointers, and the binding tells fields from methods by
// which one is null. The array has static storage because the Lua closures keep pointers to its
// entries.
constexpr NativeMember kGraphics[] = {
    {"width", get_width, nullptr},   {"height", get_height, nullptr},
    {"time", get_time, nullptr},     {"pointer", get_pointer, nullptr},
    {"line", nullptr, m_line},       {"polyline", nullptr, m_polyline},
    {"polygon", nullptr, m_polygon}, {"rect", nullptr, m_rect},
    {"circle", nullptr, m_circle},   {"arc", nullptr, m_arc},
    {"text", nullptr, m_text},
};

}  // namespace

std::expected<CanvasFrame, VmError> run_canvas_draw(Vm& vm, Ref fn, float height, double time,
                                                    std::chrono::steady_clock::duration budget) {
  auto* L = static_cast<lua_State*>(vm.state());
  // Repeated on each draw; after the first one in a state it finds the metatable and changes
  // nothing.
  register_native_type(L, NativeType::Graphics, kGraphics, std::size(kGraphics));
  CanvasFrame frame;
  frame.time = time;
  frame.height = height;
  // The pointer rests at the middle of the canvas: 320 is half of the default width of 640.
  frame.pointer = Point2{320, height / 2};
  auto called =
      call_with_object(vm, fn, NativeType::Graphics, &frame, {frame.width, height, time}, budget);
  // The frame is a local that the object points to, which works because call_with_object detaches
  // it before returning. On failure the shapes drawn so far are dropped with it.
  if (!called) return std::unexpected(called.error());
  return frame;
}

}  // namespace rovedizi::visual::script
