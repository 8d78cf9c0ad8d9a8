// The view reader's tables and charts: the columns and rows of a table, a chart's categories
// and series, each with its limit.
#include "visual/script/view_reading.h"

#include <algorithm>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "visual/script/values.h"
#include "visual/style.h"

namespace rovedizi::visual::script::detail {

namespace {

// The refusals spell these limits out as text ("500 rows", "2,000 categories", "20,000 values"),
// so a changed number has to be changed there too.
constexpr std::size_t kTableRows = 500;
// Applies to the x list and to the longest series, but not to scatter charts.
constexpr std::size_t kChartCategories = 2000;
// Applies to one series at a time, to its values and points added together.
constexpr std::size_t kSeriesValues = 20000;

// Keys is an initializer_list and does not own its strings' array. As namespace constants these
// lists keep their arrays alive for the whole run.
const Keys kTableKeys = {"columns", "rows", "hover"};
const Keys kChartKeys = {"type", "height", "x",      "series",   "stacked", "horizontal", "min",
                         "max",  "unit",   "prefix", "decimals", "x_unit",  "x_decimals", "legend"};
const Keys kSeriesKeys = {"name", "values", "points", "color"};

}  // namespace

ViewFail Reader::list(const Props& props, const char* name) {
  return props.table(name);
}

ViewFail Reader::all_tables(const Props& props, const char* name, int at) {
  for (lua_Integer i = 1;; ++i) {
    const int type = lua_rawgeti(L_, at, i);
    if (type == LUA_TNIL) {
      lua_pop(L_, 1);
      return std::nullopt;
    }
    if (type != LUA_TTABLE) {
      // The message describes the value on top of the stack, so it has to be built before the pop.
      ViewFail failed =
          props.fail("'" + std::string(name) + "': " + conversion_message("table", L_, -1));
      // Removes the entry and the list beneath it, which lets callers return at once without
      // popping.
      lua_pop(L_, 2);
      return failed;
    }
    lua_pop(L_, 1);
  }
}

ViewFail Reader::table(const Props& props, int depth, ViewNode& node) {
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
      // An entry that is not a table, such as the plain heading 'Region', is accepted without
      // further checks.
      if (type == LUA_TTABLE) failed = table_column(lua_absindex(L_, -1));
      lua_pop(L_, 1);
      if (failed) {
        lua_pop(L_, 1);
        return failed;
      }
    }
  }
  // Pops the list, or the nil that stands for an absent prop; one value is there either way.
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
      // The first nil ends the row; false does not, and gives an empty cell.
      for (lua_Integer c = 1;; ++c) {
        if (lua_rawgeti(L_, row, c) == LUA_TNIL) {
          lua_pop(L_, 1);
          break;
        }
        std::vector<ViewNode> cell;
        if (auto failed = read(depth + 1, cell)) {
          // read has already popped the cell's value, so the row and the list of rows remain.
          lua_pop(L_, 2);
          return failed;
        }
        // Every cell becomes exactly one child, whatever it held, and cells are appended row after
        // row. For { false, { ui.text 'a', ui.text 'b' } } that means an empty text node and then
        // a row node holding both texts.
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
  // Checked after the cells are read, so a refusal inside a cell comes before this message.
  if (rows > kTableRows) return props.fail("has more than 500 rows; summarize or paginate");
  bool hover = false;
  return props.boolean("hover", hover);
}

ViewFail Reader::table_column(int at) {
  // A raised error leaves nothing pushed, so this return needs no pop.
  if (auto failed = push_meta_field(vm_, L_, at, "label")) return failed;
  ViewFail failed;
  if (!lua_isnil(L_, -1) && !to_text(L_, -1)) failed = conversion_message("string", L_, -1);
  lua_pop(L_, 1);
  if (failed) return failed;
  if (auto raised = push_meta_field(vm_, L_, at, "align")) return raised;
  if (!lua_isnil(L_, -1)) {
    if (auto word = to_text(L_, -1)) {
      auto parsed = parse_alignment(*word);
      // Stored as a word error, which gives the Word case; the other failures here are plain
      // refusals.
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

ViewFail Reader::chart(const Props& props) {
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
    // Each turn leaves the entry pushed and the body pops it; the nil that ends the loop is popped
    // after it. The entries are counted but not checked for type.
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
      // The index must be absolute, because chart_series pushes values of its own and -1 would
      // then mean something else.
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
  // Reached both for a missing series prop and for an empty list.
  if (series == 0) return props.fail("needs series = { { name = ..., values = { ... } } }");
  // Scatter charts need points in at least one series; the other types need values and are held to
  // the category limit.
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
  // flag and the variables below only receive checked values; nothing is kept from them here.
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

ViewFail Reader::chart_series(const Props& chart, int at, std::size_t& values,
                              std::size_t& points) {
  // The label makes refusals read "ui.chart series ...", which tells them from those of the chart
  // itself.
  Props series(vm_, at, "chart series", handlers);
  if (auto failed = series.allowed(kSeriesKeys)) return failed;
  // Values and points are read through the series' metatable.
  if (auto raised = push_meta_field(vm_, L_, at, "values")) return raised;
  if (!lua_isnil(L_, -1)) {
    ViewFail failed;
    if (!lua_istable(L_, -1)) {
      failed = conversion_message("table", L_, -1);
    } else {
      // The raw length decides how many slots are visited, so a nil inside it is a permitted gap:
      // with length 3, an empty slot 2 is passed over. Points differ, as their list ends at the
      // first nil.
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
    // The condition also keeps the loop from starting when points is not a table, where a raw read
    // would be invalid.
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
  // Reported through the chart's props, so the text begins with "ui.chart" and not "ui.chart
  // series".
  if (values + points > kSeriesValues) return chart.fail("has more than 20,000 values in a series");
  std::optional<std::string> name;
  if (auto failed = series.text("name", name)) return failed;
  return series.color("color");
}

ViewFail Reader::point(int at) {
  int index = 1;
  // x goes with slot 1 and y with slot 2, each decided separately: { 1, y = 4 } takes x from its
  // slot and y by name.
  for (const char* name : {"x", "y"}) {
    lua_rawgeti(L_, at, index++);
    // Tests the actual Lua type, so a numeric string in a slot does not count and the named field
    // is read instead.
    const bool number = lua_type(L_, -1) == LUA_TNUMBER;
    lua_pop(L_, 1);
    if (number) continue;
    if (auto raised = push_meta_field(vm_, L_, at, name)) return raised;
    ViewFail failed;
    // There is no exception for nil as there is for a column's width, since a point needs both
    // coordinates.
    if (!to_number(L_, -1)) failed = conversion_message("number", L_, -1);
    lua_pop(L_, 1);
    if (failed) return failed;
  }
  return std::nullopt;
}

}  // namespace rovedizi::visual::script::detail
