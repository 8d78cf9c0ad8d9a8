#pragma once

// The parts of the view reader (`read_view`, view_reader.h) that its files share: the props of
// one node read raw, and the reader that walks the view's nodes, each kind of node read by its
// own file (view_reader.cpp the layout, text and stat nodes; view_table_chart.cpp tables and
// charts; view_graphics.cpp canvases, scenes and shaders; view_controls.cpp the controls).
//
// Runs on the VM's own thread; each read works on the value at a stack index and says what it
// leaves pushed.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "visual/node.h"
#include "visual/script/values.h"
#include "visual/script/view_reader.h"
#include "visual/script/vm.h"

struct lua_State;

namespace rovedizi::visual::script::detail {

using ViewFail = std::optional<ViewError>;
using Keys = std::initializer_list<std::string_view>;

inline constexpr std::size_t kTextBytes = 8000;

// The field `name` of the table at `at`, read through the table's metatable, pushed on top; or
// the error the metatable raised, with nothing pushed. A table without a metatable is read raw.
ViewFail push_meta_field(Vm& vm, lua_State* L, int at, const char* name);

// The props table of one node (or span, or chart series) at an absolute stack index, read raw.
class Props {
 public:
  Props(Vm& vm, int index, std::string label, std::vector<Ref>& handlers);

  const std::string& prefix() const { return prefix_; }
  ViewFail fail(const std::string& text) const { return prefix_ + text; }
  ViewFail fail(ColorError error) const { return ViewError(prefix_, std::move(error)); }

  // Every string key must be a common key or one of the kind's own.
  ViewFail allowed(Keys own) const;
  // Pushes the raw field; its type.
  int push(const char* name) const;
  ViewFail text(const char* name, std::optional<std::string>& out, bool required = false) const;
  ViewFail number(const char* name, std::optional<double>& out) const;
  ViewFail number(const char* name, double& out, double fallback, double lo, double hi) const;
  ViewFail boolean(const char* name, bool& out) const;
  ViewFail function(const char* name, std::optional<int>& out, bool required) const;
  ViewFail color(const char* name) const;
  // align, justify and the like: the vocabulary message comes without the prefix.
  ViewFail alignment(const char* name, bool justify = false) const;
  // Pushes a table prop (nil when absent); fails for any other type.
  ViewFail table(const char* name) const;
  ViewFail format() const;
  ViewFail common() const;
  ViewFail height(float& out) const;
  ViewFail camera(ViewNode& node, double yaw, double pitch, double zoom) const;
  void clamp_camera(ViewNode& node) const;

 private:
  Vm& vm_;
  lua_State* L_;
  int index_;
  std::string prefix_;
  std::vector<Ref>& handlers_;
};

class Reader {
 public:
  explicit Reader(Vm& vm);
  std::vector<Ref> handlers;

  // Reads the value at the top of the stack into `out`; pops it.
  ViewFail read(int depth, std::vector<ViewNode>& out);

 private:
  ViewFail pop_with(std::string text);
  ViewFail count();
  // The entries 1, 2, ... of the table on top, up to the first nil.
  ViewFail entries(int depth, std::vector<ViewNode>& out);
  ViewFail node(const std::string& kind, int depth, std::vector<ViewNode>& out);

  // Layout, text and stat nodes (view_reader.cpp).
  ViewFail stack(const Props& props, int depth, ViewNode& node);
  ViewFail grid(const Props& props, int depth, ViewNode& node);
  ViewFail weight(const Props& props);
  ViewFail text(const Props& props, int at, ViewNode& node);
  ViewFail read_span(int at, std::string& joined);
  ViewFail stat(const Props& props);

  // Tables and charts (view_table_chart.cpp).
  // Pushes the list prop `name` (nil when absent) after checking it is a table.
  ViewFail list(const Props& props, const char* name);
  // A list of tables is one value: an entry that is not a table refuses the prop `name` (the
  // list at `at`, which stays pushed) before any entry is read. On failure the list is popped.
  ViewFail all_tables(const Props& props, const char* name, int at);
  ViewFail table(const Props& props, int depth, ViewNode& node);
  // A column table: label, align and width, read through its metatable; other keys are ignored.
  ViewFail table_column(int at);
  ViewFail chart(const Props& props);
  ViewFail chart_series(const Props& chart, int at, std::size_t& values, std::size_t& points);
  // A scatter point: {x, y} or {x = ..., y = ...}.
  ViewFail point(int at);

  // Canvases, scenes and shaders (view_graphics.cpp).
  ViewFail canvas(const Props& props, ViewNode& node);
  ViewFail scene(const Props& props, ViewNode& node);
  // A list of strings at the top of the stack; pops it.
  ViewFail strings(const Props& props, const char* name, std::vector<std::string>& out,
                   const char* type_text, const char* what);
  ViewFail shader(const Props& props, int at, ViewNode& node);

  // Buttons, tabs, toggles, sliders and links (view_controls.cpp).
  ViewFail control(const Props& props, ViewNode& node);

  Vm& vm_;
  lua_State* L_;
  int nodes_ = 0;
};

}  // namespace rovedizi::visual::script::detail
