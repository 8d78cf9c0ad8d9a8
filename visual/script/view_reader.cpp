// The view reader: the walk over the value a view function returned, node by node, and the
// layout, text and stat nodes; the other kinds of node are read by the files view_reading.h names.
#include "visual/script/view_reader.h"

#include <algorithm>
#include <iterator>
#include <string_view>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "visual/script/values.h"
#include "visual/script/view_reading.h"
#include "visual/style.h"

namespace rovedizi::visual::script {

namespace detail {

namespace {

// Turns the Lua value a view returned into a tree of ViewNode, or into the first error met. read()
// takes the value on top of the stack and hands tables with a __kind to node(), which picks a
// reader for that kind; stacks and grids go through entries() back into read() for their children.
// The node count and the handlers list belong to the Reader and span the whole tree. read_view
// starts the walk, restores the stack and settles who owns the handler refs.
constexpr std::string_view kKinds[] = {"column", "row",   "grid",   "text",   "rule",  "space",
                                       "stat",   "table", "chart",  "canvas", "scene", "shader",
                                       "button", "tabs",  "toggle", "slider", "link"};

const Keys kStackKeys = {"gap", "align", "justify", "wrap", "hover", "on_click"};
const Keys kGridKeys = {"columns", "gap"};
const Keys kTextKeys = {"size", "weight", "color", "mono", "italic", "align", "truncate"};
// Spans are read by read_span inside a text node and are not in kKinds, so they have a key list
// but no place in a layout.
const Keys kSpanKeys = {"weight", "color", "mono", "italic"};
const Keys kSpaceKeys = {"size"};
const Keys kStatKeys = {"value", "label", "delta", "tone"};

}  // namespace

Reader::Reader(Vm& vm) : vm_(vm), L_(static_cast<lua_State*>(vm.state())) {}

// Consumes the value on top of the stack on every path, success or failure, which is what lets
// entries() loop without popping. Nodes are appended to `out` in script order.
ViewFail Reader::read(int depth, std::vector<ViewNode>& out) {
  if (depth > kMaxDepth) return pop_with("the view nests too deeply");
  // Each level of nesting keeps its tables on the Lua stack, so room is asked for at each step;
  // lua_checkstack reports a shortage instead of raising an error.
  if (!lua_checkstack(L_, 8)) return pop_with("the view nests too deeply");
  const int t = lua_type(L_, -1);
  // Nil and false draw nothing, so a script can write `cond and ui.text { ... }` as a child. True
  // is not skipped and fails below as a boolean.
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
  // A table without a __kind is a plain list: its entries go straight into the parent's `out`. It
  // uses up one level of depth but is not counted as a node.
  if (kind_type == LUA_TNIL) {
    lua_pop(L_, 1);
    auto failed = entries(depth, out);
    lua_pop(L_, 1);
    return failed;
  }
  auto kind = to_text(L_, -1);
  if (!kind) {
    ViewFail failed = conversion_message("string", L_, -1);
    // Both the __kind value and the table are still on the stack here.
    lua_pop(L_, 2);
    return failed;
  }
  lua_pop(L_, 1);
  auto failed = node(*kind, depth, out);
  lua_pop(L_, 1);
  return failed;
}

// `text` is complete before the pop, so callers may build it from the value on top. It fits only
// where that value is the one thing left to remove.
ViewFail Reader::pop_with(std::string text) {
  lua_pop(L_, 1);
  return text;
}

ViewFail Reader::count() {
  if (++nodes_ > kMaxNodes)
    return std::string("the view has more than 4000 nodes; summarize or paginate the data");
  return std::nullopt;
}

// Reads the list on top of the stack and leaves it there. The first nil ends it, so { a, nil, b }
// yields only a, while a false entry is skipped and the loop goes on.
ViewFail Reader::entries(int depth, std::vector<ViewNode>& out) {
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L_, -1, i) == LUA_TNIL) {
      lua_pop(L_, 1);
      return std::nullopt;
    }
    // read() has already popped the entry, even when it failed.
    if (auto failed = read(depth + 1, out)) return failed;
  }
}

// Leaves the node's table on the stack for read() to pop. The node joins `out` only after all its
// checks have passed, but handlers found before a failure stay in the shared list.
ViewFail Reader::node(const std::string& kind, int depth, std::vector<ViewNode>& out) {
  if (auto failed = count()) return failed;
  if (kind == "span")
    return std::string("ui.span goes inside ui.text { ... }, not directly in a layout");
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
    return "unknown node '" + kind + "'";
  // Props needs an absolute index, since it pushes values before reading from the table.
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
    // A rule has no props of its own, so only the common keys pass.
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
    // The check against kKinds leaves only button, tabs, toggle, slider and link for this branch.
    failed = control(props, node);
  }
  if (!failed) failed = props.common();
  if (failed) return failed;
  out.push_back(std::move(node));
  return std::nullopt;
}

ViewFail Reader::stack(const Props& props, int depth, ViewNode& node) {
  if (auto failed = props.allowed(kStackKeys)) return failed;
  // Children come before the stack's own props, so a child's error is reported ahead of a bad gap,
  // and children's handlers get lower indexes than this node's on_click. entries() needs the
  // node's table on top, which allowed() has left in place.
  if (auto failed = entries(depth, node.children)) return failed;
  double gap = 0;
  // A missing gap counts as 12 in a row and 8 in a column. The result is not kept, so the call
  // serves to refuse values that are not numbers.
  if (auto failed = props.number("gap", gap, node.kind == "row" ? 12 : 8, 0, 96)) return failed;
  if (auto failed = props.alignment("align")) return failed;
  if (auto failed = props.alignment("justify", true)) return failed;
  bool flag = false;
  if (auto failed = props.boolean("wrap", flag)) return failed;
  if (auto failed = props.boolean("hover", flag)) return failed;
  return props.function("on_click", node.handler, false);
}

ViewFail Reader::grid(const Props& props, int depth, ViewNode& node) {
  if (auto failed = props.allowed(kGridKeys)) return failed;
  if (auto failed = entries(depth, node.children)) return failed;
  double value = 0;
  if (auto failed = props.number("columns", value, 3, 1, 12)) return failed;
  return props.number("gap", value, 16, 0, 96);
}

// Names go through parse_font_weight, while a number is accepted without a range check. The span
// and the text reader share this.
ViewFail Reader::weight(const Props& props) {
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

// Joins the strings and spans of a text node into one label, then checks its style props without
// storing them. `at` must be absolute, because the loop reads from the table with entries pushed
// above it.
ViewFail Reader::text(const Props& props, int at, ViewNode& node) {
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
      // The type is tested first, so lua_tostring can neither return null nor convert a number.
      const bool span =
          lua_type(L_, -1) == LUA_TSTRING && std::string_view(lua_tostring(L_, -1)) == "span";
      lua_pop(L_, 1);
      if (span)
        failed = read_span(lua_absindex(L_, -1), joined);
      else
        failed = props.fail("children must be strings or ui.span { ... }");
    } else if (joined.size() <= kTextBytes) {
      // The size is tested before appending, so the text may end one piece past the limit. That
      // overshoot is what the check after the loop detects.
      joined += display_text(L_, -1);
    }
    // The entry is popped before the failure is returned, which keeps the node's table on top for
    // read().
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

// Appends to the same string as the enclosing text node, so the length limit covers all spans
// together. Entries are not filtered as in text(): false is written out as a word, and a table as
// its type word.
ViewFail Reader::read_span(int at, std::string& joined) {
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

// Nothing of a stat is stored in a node, so this only makes sure that its texts and tone can be
// read.
ViewFail Reader::stat(const Props& props) {
  if (auto failed = props.allowed(kStatKeys)) return failed;
  std::optional<std::string> ignored;
  for (const char* name : {"value", "label", "delta"}) {
    if (auto failed = props.text(name, ignored)) return failed;
  }
  return props.color("tone");
}

}  // namespace detail

std::string to_string(const ViewError& error) {
  switch (error.which) {
    case ViewError::Case::Refused:
      return error.refusal;
    case ViewError::Case::Word:
      return to_string(error.word);
    case ViewError::Case::Color:
      // Here `refusal` is not a full message but the text placed in front of the colour's own
      // error.
      return error.refusal + to_string(error.color);
    case ViewError::Case::Raised:
      return to_string(error.raised);
  }
  return {};
}

// `value` is a registry ref that is read but not released here. On success the handler refs pass
// to the caller in ViewRead; on failure they are released and only the error is returned.
std::expected<ViewRead, ViewError> read_view(Vm& vm, Ref value) {
  auto* L = static_cast<lua_State*>(vm.state());
  Vm::Headroom headroom(vm);
  const int top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, value);
  detail::Reader reader(vm);
  std::vector<ViewNode> nodes;
  auto failed = reader.read(0, nodes);
  // Brings the stack back to its starting height whatever the walk left on it.
  lua_settop(L, top);
  ViewRead read;
  // Moved out before the result is examined, because handlers may have been registered before the
  // failing node was reached.
  read.handlers = std::move(reader.handlers);
  if (failed) {
    for (auto ref : read.handlers) vm.release(ref);
    return std::unexpected(std::move(*failed));
  }
  // A single node becomes the root itself. Several, or none, are wrapped in a column, so a view
  // that returned nil gives an empty column; this wrapper is not part of the node count.
  if (nodes.size() == 1) {
    read.root = std::move(nodes.front());
  } else {
    read.root.kind = "column";
    read.root.children = std::move(nodes);
  }
  return read;
}

}  // namespace rovedizi::visual::script
