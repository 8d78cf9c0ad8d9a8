#include "visual/script/view_reader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <string_view>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "visual/script/values.h"
#include "visual/shader.h"
#include "visual/style.h"

namespace rovedizi::visual::script {

namespace {

using ViewFail = std::optional<ViewError>;
using Keys = std::initializer_list<std::string_view>;

constexpr std::size_t kTextBytes = 8000;
constexpr std::size_t kTableRows = 500;
constexpr std::size_t kChartCategories = 2000;
constexpr std::size_t kSeriesValues = 20000;
// The replay presses at most 24 controls: the first 25 options of a tab strip hold every entry
// it can reach, whichever option is selected.
constexpr std::size_t kOptionsKept = 25;

constexpr std::string_view kKinds[] = {"column", "row",   "grid",   "text",   "rule",  "space",
                                       "stat",   "table", "chart",  "canvas", "scene", "shader",
                                       "button", "tabs",  "toggle", "slider", "link"};

const Keys kStackKeys = {"gap", "align", "justify", "wrap", "hover", "on_click"};
const Keys kGridKeys = {"columns", "gap"};
const Keys kTextKeys = {"size", "weight", "color", "mono", "italic", "align", "truncate"};
const Keys kSpanKeys = {"weight", "color", "mono", "italic"};
const Keys kSpaceKeys = {"size"};
const Keys kStatKeys = {"value", "label", "delta", "tone"};
const Keys kTableKeys = {"columns", "rows", "hover"};
const Keys kChartKeys = {"type", "height", "x",      "series",   "stacked", "horizontal", "min",
                         "max",  "unit",   "prefix", "decimals", "x_unit",  "x_decimals", "legend"};
const Keys kSeriesKeys = {"name", "values", "points", "color"};
const Keys kCanvasKeys = {"height", "draw", "animate", "on_click"};
const Keys kSceneKeys = {"height", "draw", "animate", "orbit", "spin", "camera"};
const Keys kShaderKeys = {"height", "code",  "inputs", "animate", "orbit",    "spin",
                          "camera", "blend", "bloom",  "buffers", "textures", "transparent"};
const Keys kButtonKeys = {"label", "on_click", "primary"};
const Keys kTabsKeys = {"options", "value", "on_change"};
const Keys kToggleKeys = {"label", "value", "on_change"};
const Keys kSliderKeys = {"label",     "value", "min",    "max",     "step",
                          "on_change", "unit",  "prefix", "decimals"};
const Keys kLinkKeys = {"label", "url"};

constexpr const char* kContainers =
    ": visuals have no containers, fills, borders, or shadows: lay content directly on the chat "
    "with gap, ui.rule(), and type";
constexpr const char* kFonts =
    ": text always renders in Rovedizi's interface font; size it with size = xs, sm, body, lg, "
    "xl, or 2xl";

// What reading one field through a metatable may take: an __index function is script code.
constexpr auto kMetaReadBudget = std::chrono::milliseconds(250);

// The field `name` of the table at `at`, read through the table's metatable, pushed on top; or
// the error the metatable raised, with nothing pushed. A table without a metatable is read raw.
ViewFail push_meta_field(Vm& vm, lua_State* L, int at, const char* name) {
  at = lua_absindex(L, at);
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

// The props table of one node (or span, or chart series) at an absolute stack index, read raw.
class Props {
 public:
  Props(Vm& vm, int index, std::string label, std::vector<Ref>& handlers)
      : vm_(vm),
        L_(static_cast<lua_State*>(vm.state())),
        index_(index),
        prefix_("ui." + label + " "),
        handlers_(handlers) {}

  const std::string& prefix() const { return prefix_; }
  ViewFail fail(const std::string& text) const { return prefix_ + text; }
  ViewFail fail(ColorError error) const { return ViewError(prefix_, std::move(error)); }

  // Every string key must be a common key or one of the kind's own.
  ViewFail allowed(Keys own) const {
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
      lua_pop(L_, 1);
      return fail(text);
    }
    return std::nullopt;
  }

  // Pushes the raw field; its type.
  int push(const char* name) const {
    lua_pushstring(L_, name);
    return lua_rawget(L_, index_);
  }

  ViewFail text(const char* name, std::optional<std::string>& out, bool required = false) const {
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

  ViewFail number(const char* name, std::optional<double>& out) const {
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

  ViewFail number(const char* name, double& out, double fallback, double lo, double hi) const {
    std::optional<double> value;
    if (auto failed = number(name, value)) return failed;
    out = value ? clamp(*value, lo, hi) : fallback;
    return std::nullopt;
  }

  ViewFail boolean(const char* name, bool& out) const {
    const int type = push(name);
    ViewFail failed;
    if (type == LUA_TBOOLEAN)
      out = lua_toboolean(L_, -1);
    else if (type != LUA_TNIL)
      failed = fail("'" + std::string(name) + "' must be true or false");
    lua_pop(L_, 1);
    return failed;
  }

  ViewFail function(const char* name, std::optional<int>& out, bool required) const {
    const int type = push(name);
    if (type == LUA_TFUNCTION) {
      out = static_cast<int>(handlers_.size());
      handlers_.push_back(luaL_ref(L_, LUA_REGISTRYINDEX));
      return std::nullopt;
    }
    lua_pop(L_, 1);
    if (type == LUA_TNIL)
      return required ? fail(std::string("needs ") + name + " = function(...) end") : ViewFail{};
    return fail("'" + std::string(name) + "' must be a function");
  }

  ViewFail color(const char* name) const {
    push(name);
    auto color = resolve_color(L_, -1);
    lua_pop(L_, 1);
    if (!color) return fail(color.error());
    return std::nullopt;
  }

  // align, justify and the like: the vocabulary message comes without the prefix.
  ViewFail alignment(const char* name, bool justify = false) const {
    std::optional<std::string> word;
    if (auto failed = text(name, word)) return failed;
    if (!word || (justify && (*word == "between" || *word == "space-between"))) return std::nullopt;
    auto parsed = parse_alignment(*word);
    if (!parsed) return parsed.error();
    return std::nullopt;
  }

  // Pushes a table prop (nil when absent); fails for any other type.
  ViewFail table(const char* name) const {
    const int type = push(name);
    if (type == LUA_TNIL || type == LUA_TTABLE) return std::nullopt;
    ViewFail failed = fail("'" + std::string(name) + "': " + conversion_message("table", L_, -1));
    lua_pop(L_, 1);
    return failed;
  }

  ViewFail format() const {
    std::optional<std::string> ignored;
    if (auto failed = text("prefix", ignored)) return failed;
    if (auto failed = text("unit", ignored)) return failed;
    std::optional<double> decimals;
    return number("decimals", decimals);
  }

  ViewFail common() const {
    std::optional<double> width;
    if (auto failed = number("width", width)) return failed;
    bool grow = false;
    if (auto failed = boolean("grow", grow)) return failed;
    std::optional<std::string> key;
    return text("key", key);
  }

  ViewFail height(float& out) const {
    std::optional<double> value;
    if (auto failed = number("height", value)) return failed;
    if (!value) return fail("needs height (in pixels, 40-720); its width is the reply column's");
    out = static_cast<float>(clamp(*value, 40, 720));
    return std::nullopt;
  }

  ViewFail camera(ViewNode& node, double yaw, double pitch, double zoom) const {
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

  void clamp_camera(ViewNode& node) const {
    node.pitch = static_cast<float>(clamp(node.pitch, -1.5, 1.5));
    node.zoom = static_cast<float>(clamp(node.zoom, 0.2, 5));
  }

 private:
  Vm& vm_;
  lua_State* L_;
  int index_;
  std::string prefix_;
  std::vector<Ref>& handlers_;
};

class Reader {
 public:
  explicit Reader(Vm& vm) : vm_(vm), L_(static_cast<lua_State*>(vm.state())) {}
  std::vector<Ref> handlers;

  // Reads the value at the top of the stack into `out`; pops it.
  ViewFail read(int depth, std::vector<ViewNode>& out) {
    if (depth > kMaxDepth) return pop_with("the view nests too deeply");
    if (!lua_checkstack(L_, 8)) return pop_with("the view nests too deeply");
    const int t = lua_type(L_, -1);
    if (t == LUA_TNIL || (t == LUA_TBOOLEAN && !lua_toboolean(L_, -1))) {
      lua_pop(L_, 1);
      return std::nullopt;
    }
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
      if (auto failed = count()) {
        lua_pop(L_, 1);
        return failed;
      }
      ViewNode text;
      text.kind = "text";
      text.label = cut_utf8(display_text(L_, -1), kTextBytes);
      out.push_back(std::move(text));
      lua_pop(L_, 1);
      return std::nullopt;
    }
    if (t != LUA_TTABLE)
      return pop_with("a view child must be a ui node or a string, not a " + type_word(L_, -1));
    lua_pushliteral(L_, "__kind");
    const int kind_type = lua_rawget(L_, -2);
    if (kind_type == LUA_TNIL) {
      lua_pop(L_, 1);
      auto failed = entries(depth, out);
      lua_pop(L_, 1);
      return failed;
    }
    auto kind = to_text(L_, -1);
    if (!kind) {
      ViewFail failed = conversion_message("string", L_, -1);
      lua_pop(L_, 2);
      return failed;
    }
    lua_pop(L_, 1);
    auto failed = node(*kind, depth, out);
    lua_pop(L_, 1);
    return failed;
  }

 private:
  ViewFail pop_with(std::string text) {
    lua_pop(L_, 1);
    return text;
  }

  ViewFail count() {
    if (++nodes_ > kMaxNodes)
      return std::string("the view has more than 4000 nodes; summarize or paginate the data");
    return std::nullopt;
  }

  // The entries 1, 2, ... of the table on top, up to the first nil.
  ViewFail entries(int depth, std::vector<ViewNode>& out) {
    for (lua_Integer i = 1;; ++i) {
      if (lua_rawgeti(L_, -1, i) == LUA_TNIL) {
        lua_pop(L_, 1);
        return std::nullopt;
      }
      if (auto failed = read(depth + 1, out)) return failed;
    }
  }

  ViewFail node(const std::string& kind, int depth, std::vector<ViewNode>& out) {
    if (auto failed = count()) return failed;
    if (kind == "span")
      return std::string("ui.span goes inside ui.text { ... }, not directly in a layout");
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
      return "unknown node '" + kind + "'";
    const int at = lua_absindex(L_, -1);
    Props props(vm_, at, kind, handlers);
    ViewNode node;
    node.kind = kind;
    ViewFail failed;
    if (kind == "column" || kind == "row") {
      failed = stack(props, depth, node);
    } else if (kind == "grid") {
      failed = grid(props, depth, node);
    } else if (kind == "rule") {
      failed = props.allowed({});
    } else if (kind == "space") {
      double size = 0;
      failed = props.allowed(kSpaceKeys);
      if (!failed) failed = props.number("size", size, 16, 0, 200);
    } else if (kind == "text") {
      failed = text(props, at, node);
    } else if (kind == "stat") {
      failed = stat(props);
    } else if (kind == "table") {
      failed = table(props, depth, node);
    } else if (kind == "chart") {
      failed = chart(props);
    } else if (kind == "canvas") {
      failed = canvas(props, node);
    } else if (kind == "scene") {
      failed = scene(props, node);
    } else if (kind == "shader") {
      failed = shader(props, at, node);
    } else {
      failed = control(props, node);
    }
    if (!failed) failed = props.common();
    if (failed) return failed;
    out.push_back(std::move(node));
    return std::nullopt;
  }

  ViewFail stack(const Props& props, int depth, ViewNode& node) {
    if (auto failed = props.allowed(kStackKeys)) return failed;
    if (auto failed = entries(depth, node.children)) return failed;
    double gap = 0;
    if (auto failed = props.number("gap", gap, node.kind == "row" ? 12 : 8, 0, 96)) return failed;
    if (auto failed = props.alignment("align")) return failed;
    if (auto failed = props.alignment("justify", true)) return failed;
    bool flag = false;
    if (auto failed = props.boolean("wrap", flag)) return failed;
    if (auto failed = props.boolean("hover", flag)) return failed;
    return props.function("on_click", node.handler, false);
  }

  ViewFail grid(const Props& props, int depth, ViewNode& node) {
    if (auto failed = props.allowed(kGridKeys)) return failed;
    if (auto failed = entries(depth, node.children)) return failed;
    double value = 0;
    if (auto failed = props.number("columns", value, 3, 1, 12)) return failed;
    return props.number("gap", value, 16, 0, 96);
  }

  ViewFail weight(const Props& props) {
    const int type = props.push("weight");
    ViewFail failed;
    if (type == LUA_TSTRING) {
      auto parsed = parse_font_weight(*to_text(L_, -1));
      if (!parsed) failed = parsed.error();
    } else if (type != LUA_TNIL && type != LUA_TNUMBER) {
      failed = props.fail("'weight' must be a number or a name");
    }
    lua_pop(L_, 1);
    return failed;
  }

  ViewFail text(const Props& props, int at, ViewNode& node) {
    if (auto failed = props.allowed(kTextKeys)) return failed;
    std::string joined;
    for (lua_Integer i = 1;; ++i) {
      const int type = lua_rawgeti(L_, at, i);
      if (type == LUA_TNIL) {
        lua_pop(L_, 1);
        break;
      }
      ViewFail failed;
      if (type == LUA_TBOOLEAN && !lua_toboolean(L_, -1)) {
        // skipped
      } else if (type == LUA_TTABLE) {
        lua_pushliteral(L_, "__kind");
        lua_rawget(L_, -2);
        const bool span =
            lua_type(L_, -1) == LUA_TSTRING && std::string_view(lua_tostring(L_, -1)) == "span";
        lua_pop(L_, 1);
        if (span)
          failed = read_span(lua_absindex(L_, -1), joined);
        else
          failed = props.fail("children must be strings or ui.span { ... }");
      } else if (joined.size() <= kTextBytes) {
        joined += display_text(L_, -1);
      }
      lua_pop(L_, 1);
      if (failed) return failed;
    }
    // Once the text is past its limit no more of it is kept: the spans are still read for
    // their own errors, but a long list of long strings takes no native memory.
    if (joined.size() > kTextBytes) return props.fail("is over 8000 characters");
    node.label = std::move(joined);
    std::optional<std::string> size;
    if (auto failed = props.text("size", size)) return failed;
    if (size) {
      auto parsed = parse_text_size(*size);
      if (!parsed) return parsed.error();
    }
    if (auto failed = weight(props)) return failed;
    if (auto failed = props.color("color")) return failed;
    bool flag = false;
    if (auto failed = props.boolean("mono", flag)) return failed;
    if (auto failed = props.boolean("italic", flag)) return failed;
    if (auto failed = props.alignment("align")) return failed;
    return props.boolean("truncate", flag);
  }

  ViewFail read_span(int at, std::string& joined) {
    Props span(vm_, at, "span", handlers);
    if (auto failed = span.allowed(kSpanKeys)) return failed;
    for (lua_Integer i = 1;; ++i) {
      if (lua_rawgeti(L_, at, i) == LUA_TNIL) {
        lua_pop(L_, 1);
        break;
      }
      if (joined.size() <= kTextBytes) joined += display_text(L_, -1);
      lua_pop(L_, 1);
    }
    if (auto failed = weight(span)) return failed;
    if (auto failed = span.color("color")) return failed;
    bool flag = false;
    if (auto failed = span.boolean("mono", flag)) return failed;
    return span.boolean("italic", flag);
  }

  ViewFail stat(const Props& props) {
    if (auto failed = props.allowed(kStatKeys)) return failed;
    std::optional<std::string> ignored;
    for (const char* name : {"value", "label", "delta"}) {
      if (auto failed = props.text(name, ignored)) return failed;
    }
    return props.color("tone");
  }

  // Pushes the list prop `name` (nil when absent) after checking it is a table.
  ViewFail list(const Props& props, const char* name) { return props.table(name); }

  // A list of tables is one value: an entry that is not a table refuses the prop `name` (the
  // list at `at`, which stays pushed) before any entry is read. On failure the list is popped.
  ViewFail all_tables(const Props& props, const char* name, int at) {
    for (lua_Integer i = 1;; ++i) {
      const int type = lua_rawgeti(L_, at, i);
      if (type == LUA_TNIL) {
        lua_pop(L_, 1);
        return std::nullopt;
      }
      if (type != LUA_TTABLE) {
        ViewFail failed =
            props.fail("'" + std::string(name) + "': " + conversion_message("table", L_, -1));
        lua_pop(L_, 2);
        return failed;
      }
      lua_pop(L_, 1);
    }
  }

  ViewFail table(const Props& props, int depth, ViewNode& node) {
    if (auto failed = props.allowed(kTableKeys)) return failed;
    if (auto failed = list(props, "columns")) return failed;
    if (lua_istable(L_, -1)) {
      const int columns = lua_absindex(L_, -1);
      for (lua_Integer i = 1;; ++i) {
        const int type = lua_rawgeti(L_, columns, i);
        if (type == LUA_TNIL) {
          lua_pop(L_, 1);
          break;
        }
        ViewFail failed;
        if (type == LUA_TTABLE) failed = table_column(lua_absindex(L_, -1));
        lua_pop(L_, 1);
        if (failed) {
          lua_pop(L_, 1);
          return failed;
        }
      }
    }
    lua_pop(L_, 1);
    if (auto failed = list(props, "rows")) return failed;
    std::size_t rows = 0;
    if (lua_istable(L_, -1)) {
      const int list_at = lua_absindex(L_, -1);
      if (auto failed = all_tables(props, "rows", list_at)) return failed;
      for (lua_Integer r = 1;; ++r) {
        if (lua_rawgeti(L_, list_at, r) == LUA_TNIL) {
          lua_pop(L_, 1);
          break;
        }
        ++rows;
        const int row = lua_absindex(L_, -1);
        for (lua_Integer c = 1;; ++c) {
          if (lua_rawgeti(L_, row, c) == LUA_TNIL) {
            lua_pop(L_, 1);
            break;
          }
          std::vector<ViewNode> cell;
          if (auto failed = read(depth + 1, cell)) {
            lua_pop(L_, 2);
            return failed;
          }
          if (cell.size() == 1) {
            node.children.push_back(std::move(cell.front()));
          } else if (cell.empty()) {
            if (auto failed = count()) {
              lua_pop(L_, 2);
              return failed;
            }
            ViewNode empty;
            empty.kind = "text";
            node.children.push_back(std::move(empty));
          } else {
            ViewNode wrap;
            wrap.kind = "row";
            wrap.children = std::move(cell);
            node.children.push_back(std::move(wrap));
          }
        }
        lua_pop(L_, 1);
      }
    }
    lua_pop(L_, 1);
    if (rows > kTableRows) return props.fail("has more than 500 rows; summarize or paginate");
    bool hover = false;
    return props.boolean("hover", hover);
  }

  // A column table: label, align and width, read through its metatable; other keys are ignored.
  ViewFail table_column(int at) {
    if (auto failed = push_meta_field(vm_, L_, at, "label")) return failed;
    ViewFail failed;
    if (!lua_isnil(L_, -1) && !to_text(L_, -1)) failed = conversion_message("string", L_, -1);
    lua_pop(L_, 1);
    if (failed) return failed;
    if (auto raised = push_meta_field(vm_, L_, at, "align")) return raised;
    if (!lua_isnil(L_, -1)) {
      if (auto word = to_text(L_, -1)) {
        auto parsed = parse_alignment(*word);
        if (!parsed) failed = parsed.error();
      } else {
        failed = conversion_message("string", L_, -1);
      }
    }
    lua_pop(L_, 1);
    if (failed) return failed;
    if (auto raised = push_meta_field(vm_, L_, at, "width")) return raised;
    if (!lua_isnil(L_, -1) && !to_number(L_, -1)) failed = conversion_message("number", L_, -1);
    lua_pop(L_, 1);
    return failed;
  }

  ViewFail chart(const Props& props) {
    if (auto failed = props.allowed(kChartKeys)) return failed;
    std::optional<std::string> type;
    if (auto failed = props.text("type", type)) return failed;
    const std::string kind = type.value_or("bar");
    if (kind != "bar" && kind != "line" && kind != "area" && kind != "scatter")
      return props.fail("has unknown type '" + kind +
                        "': use bar, line, area, or scatter (draw anything else with ui.canvas)");
    if (auto failed = list(props, "x")) return failed;
    std::size_t categories = 0;
    if (lua_istable(L_, -1)) {
      while (lua_rawgeti(L_, -1, static_cast<lua_Integer>(categories) + 1) != LUA_TNIL) {
        lua_pop(L_, 1);
        ++categories;
      }
      lua_pop(L_, 1);
    }
    lua_pop(L_, 1);
    if (auto failed = list(props, "series")) return failed;
    std::size_t series = 0, longest = 0;
    bool any_points = false;
    if (lua_istable(L_, -1)) {
      const int list_at = lua_absindex(L_, -1);
      if (auto failed = all_tables(props, "series", list_at)) return failed;
      for (lua_Integer k = 1;; ++k) {
        if (lua_rawgeti(L_, list_at, k) == LUA_TNIL) {
          lua_pop(L_, 1);
          break;
        }
        ++series;
        std::size_t values = 0, points = 0;
        ViewFail failed = chart_series(props, lua_absindex(L_, -1), values, points);
        lua_pop(L_, 1);
        if (failed) {
          lua_pop(L_, 1);
          return failed;
        }
        longest = std::max(longest, values);
        any_points = any_points || points > 0;
      }
    }
    lua_pop(L_, 1);
    if (series == 0) return props.fail("needs series = { { name = ..., values = { ... } } }");
    if (kind == "scatter") {
      if (!any_points)
        return props.fail("of type scatter needs series with points = { {x, y}, ... }");
    } else {
      if (longest == 0) return props.fail("needs values in its series");
      if (categories > kChartCategories || longest > kChartCategories)
        return props.fail("has more than 2,000 categories");
    }
    if (auto failed = props.format()) return failed;
    double height = 0;
    if (auto failed = props.number("height", height, 220, 80, 600)) return failed;
    bool flag = false;
    if (auto failed = props.boolean("stacked", flag)) return failed;
    if (auto failed = props.boolean("horizontal", flag)) return failed;
    std::optional<double> bound;
    if (auto failed = props.number("min", bound)) return failed;
    if (auto failed = props.number("max", bound)) return failed;
    std::optional<std::string> unit;
    if (auto failed = props.text("x_unit", unit)) return failed;
    if (auto failed = props.number("x_decimals", bound)) return failed;
    return props.boolean("legend", flag);
  }

  ViewFail chart_series(const Props& chart, int at, std::size_t& values, std::size_t& points) {
    Props series(vm_, at, "chart series", handlers);
    if (auto failed = series.allowed(kSeriesKeys)) return failed;
    // Values and points are read through the series' metatable.
    if (auto raised = push_meta_field(vm_, L_, at, "values")) return raised;
    if (!lua_isnil(L_, -1)) {
      ViewFail failed;
      if (!lua_istable(L_, -1)) {
        failed = conversion_message("table", L_, -1);
      } else {
        values = lua_rawlen(L_, -1);
        for (std::size_t i = 1; i <= values && !failed; ++i) {
          const int t = lua_rawgeti(L_, -1, static_cast<lua_Integer>(i));
          if (t != LUA_TNIL && !to_number(L_, -1)) failed = conversion_message("number", L_, -1);
          lua_pop(L_, 1);
        }
      }
      if (failed) {
        lua_pop(L_, 1);
        return failed;
      }
    }
    lua_pop(L_, 1);
    if (auto raised = push_meta_field(vm_, L_, at, "points")) return raised;
    if (!lua_isnil(L_, -1)) {
      ViewFail failed;
      if (!lua_istable(L_, -1)) failed = conversion_message("table", L_, -1);
      for (lua_Integer i = 1; !failed; ++i) {
        const int t = lua_rawgeti(L_, -1, i);
        if (t == LUA_TNIL) {
          lua_pop(L_, 1);
          break;
        }
        if (t != LUA_TTABLE) {
          failed = conversion_message("table", L_, -1);
        } else {
          failed = point(lua_absindex(L_, -1));
          ++points;
        }
        lua_pop(L_, 1);
      }
      if (failed) {
        lua_pop(L_, 1);
        return failed;
      }
    }
    lua_pop(L_, 1);
    if (values + points > kSeriesValues)
      return chart.fail("has more than 20,000 values in a series");
    std::optional<std::string> name;
    if (auto failed = series.text("name", name)) return failed;
    return series.color("color");
  }

  // A scatter point: {x, y} or {x = ..., y = ...}.
  ViewFail point(int at) {
    int index = 1;
    for (const char* name : {"x", "y"}) {
      lua_rawgeti(L_, at, index++);
      const bool number = lua_type(L_, -1) == LUA_TNUMBER;
      lua_pop(L_, 1);
      if (number) continue;
      if (auto raised = push_meta_field(vm_, L_, at, name)) return raised;
      ViewFail failed;
      if (!to_number(L_, -1)) failed = conversion_message("number", L_, -1);
      lua_pop(L_, 1);
      if (failed) return failed;
    }
    return std::nullopt;
  }

  ViewFail canvas(const Props& props, ViewNode& node) {
    if (auto failed = props.allowed(kCanvasKeys)) return failed;
    if (auto failed = props.height(node.height)) return failed;
    if (auto failed = props.function("draw", node.draw, true)) return failed;
    if (auto failed = props.boolean("animate", node.animate)) return failed;
    std::optional<int> click;
    return props.function("on_click", click, false);
  }

  ViewFail scene(const Props& props, ViewNode& node) {
    if (auto failed = props.allowed(kSceneKeys)) return failed;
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

  // A list of strings at the top of the stack; pops it.
  ViewFail strings(const Props& props, const char* name, std::vector<std::string>& out,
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
    if (!failed && over) failed = props.fail(std::string("takes at most 4 ") + what);
    return failed;
  }

  ViewFail shader(const Props& props, int at, ViewNode& node) {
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
      node.code.assign(data, size);
    }
    lua_pop(L_, 1);
    if (failed) return failed;
    if (auto f = strings(props, "buffers", node.buffers, "'buffers' is a list of GLSL strings",
                         "buffers"))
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
        lua_pop(L_, 1);
        if (!name || !value) {
          failed = props.fail("'inputs' maps names to numbers");
        } else if (!is_usable_input_name(*name)) {
          failed = props.fail("input '" + *name + "' is not a usable GLSL name");
        }
        if (failed) {
          lua_pop(L_, 2);
          return failed;
        }
        node.inputs.push_back(ShaderInput{*name, static_cast<float>(*value)});
      }
    }
    lua_pop(L_, 1);
    if (node.inputs.size() > 16) return props.fail("takes at most 16 inputs");
    std::sort(node.inputs.begin(), node.inputs.end(),
              [](const ShaderInput& a, const ShaderInput& b) { return a.name < b.name; });
    if (auto f = props.camera(node, 0, 0, 1)) return f;
    if (auto f = props.height(node.height)) return f;
    node.animate = true;
    if (auto f = props.boolean("animate", node.animate)) return f;
    bool orbit = false;
    if (auto f = props.boolean("orbit", orbit)) return f;
    double value = 0;
    if (auto f = props.number("spin", value, 0, -3, 3)) return f;
    if (auto f = props.number("bloom", value, 0, 0, 3)) return f;
    props.clamp_camera(node);
    return std::nullopt;
  }

  ViewFail control(const Props& props, ViewNode& node) {
    const std::string& kind = node.kind;
    std::optional<std::string> text;
    if (kind == "button") {
      if (auto failed = props.allowed(kButtonKeys)) return failed;
      if (auto failed = props.text("label", text, true)) return failed;
      node.label = *text;
      if (auto failed = props.function("on_click", node.handler, true)) return failed;
      bool primary = false;
      return props.boolean("primary", primary);
    }
    if (kind == "tabs") {
      if (auto failed = props.allowed(kTabsKeys)) return failed;
      if (auto failed = props.table("options")) return failed;
      if (lua_istable(L_, -1)) {
        for (lua_Integer i = 1;; ++i) {
          if (lua_rawgeti(L_, -1, i) == LUA_TNIL) {
            lua_pop(L_, 1);
            break;
          }
          // Only the options the interaction replay can reach are kept, each cut like the
          // value it is compared with: a long list of long strings takes no native memory.
          if (node.options.size() < kOptionsKept)
            node.options.push_back(cut_utf8(display_text(L_, -1), kTextBytes));
          lua_pop(L_, 1);
        }
      }
      lua_pop(L_, 1);
      if (node.options.empty()) return props.fail("needs options = { ... }");
      if (auto failed = props.text("value", text)) return failed;
      node.current = text.value_or(node.options.front());
      return props.function("on_change", node.handler, true);
    }
    if (kind == "toggle") {
      if (auto failed = props.allowed(kToggleKeys)) return failed;
      if (auto failed = props.text("label", text)) return failed;
      node.label = text.value_or("");
      if (auto failed = props.boolean("value", node.on)) return failed;
      return props.function("on_change", node.handler, true);
    }
    if (kind == "slider") {
      if (auto failed = props.allowed(kSliderKeys)) return failed;
      std::optional<double> min, max;
      if (auto failed = props.number("min", min)) return failed;
      if (auto failed = props.number("max", max)) return failed;
      // A NaN minimum leaves no range to clamp into: it is refused like a non-number.
      if (min && std::isnan(*min)) return props.fail("'min' must be a number");
      node.min = min.value_or(0);
      if (auto failed = props.text("label", text)) return failed;
      node.label = text.value_or("");
      const double least = node.min + 2.220446049250313e-16;
      const double top = max.value_or(1);
      node.max = std::isnan(top) ? least : std::max(top, least);
      double value = 0;
      if (auto failed = props.number("value", value, node.min, node.min, node.max)) return failed;
      double step = 0;
      if (auto failed = props.number("step", step, 0, 0, HUGE_VAL)) return failed;
      if (auto failed = props.function("on_change", node.handler, true)) return failed;
      return props.format();
    }
    // link
    if (auto failed = props.allowed(kLinkKeys)) return failed;
    if (auto failed = props.text("url", text, true)) return failed;
    if (!text->starts_with("https://") && !text->starts_with("http://"))
      return props.fail("url must be http(s)");
    node.label = *text;
    std::optional<std::string> label;
    if (auto failed = props.text("label", label)) return failed;
    if (label) node.label = *label;
    return std::nullopt;
  }

  Vm& vm_;
  lua_State* L_;
  int nodes_ = 0;
};

}  // namespace

std::string to_string(const ViewError& error) {
  switch (error.which) {
    case ViewError::Case::Refused:
      return error.refusal;
    case ViewError::Case::Word:
      return to_string(error.word);
    case ViewError::Case::Color:
      return error.refusal + to_string(error.color);
    case ViewError::Case::Raised:
      return to_string(error.raised);
  }
  return {};
}

std::expected<ViewRead, ViewError> read_view(Vm& vm, Ref value) {
  auto* L = static_cast<lua_State*>(vm.state());
  Vm::Headroom headroom(vm);
  const int top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, value);
  Reader reader(vm);
  std::vector<ViewNode> nodes;
  auto failed = reader.read(0, nodes);
  lua_settop(L, top);
  ViewRead read;
  read.handlers = std::move(reader.handlers);
  if (failed) {
    for (auto ref : read.handlers) vm.release(ref);
    return std::unexpected(std::move(*failed));
  }
  if (nodes.size() == 1) {
    read.root = std::move(nodes.front());
  } else {
    read.root.kind = "column";
    read.root.children = std::move(nodes);
  }
  return read;
}

}  // namespace rovedizi::visual::script
