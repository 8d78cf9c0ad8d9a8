#include "visual/script/view_reader.h"

#include <cmath>
#include <string_view>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace rovedizi::visual::script {

namespace {

constexpr std::string_view kKinds[] = {"column", "row",   "grid",   "text",   "rule",  "space",
                                       "stat",   "table", "chart",  "canvas", "scene", "shader",
                                       "button", "tabs",  "toggle", "slider", "link"};

std::string type_word(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TNUMBER) return "number";
  return luaL_typename(L, index);
}

std::string text_of(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TNUMBER) {
    const double v = lua_tonumber(L, index);
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.14g", v);
    return buffer;
  }
  std::size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);
  return text ? std::string(text, size) : std::string();
}

class Reader {
 public:
  explicit Reader(lua_State* L) : L_(L) {}
  std::vector<Ref> handlers;

  // Reads the value at the top of the stack into `out`; pops it.
  std::optional<std::string> read(int depth, std::vector<ViewNode>& out) {
    if (depth > kMaxDepth) return pop_with("the view nests too deeply");
    const int t = lua_type(L_, -1);
    if (t == LUA_TNIL || (t == LUA_TBOOLEAN && !lua_toboolean(L_, -1))) {
      lua_pop(L_, 1);
      return std::nullopt;
    }
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
      if (auto failed = count()) return pop_with(*failed);
      ViewNode text;
      text.kind = "text";
      text.label = text_of(L_, -1);
      out.push_back(std::move(text));
      lua_pop(L_, 1);
      return std::nullopt;
    }
    if (t != LUA_TTABLE)
      return pop_with("a view child must be a ui node or a string, not a " + type_word(L_, -1));
    lua_pushliteral(L_, "__kind");
    lua_rawget(L_, -2);
    if (lua_isnil(L_, -1)) {
      lua_pop(L_, 1);
      auto failed = entries(depth, out);
      lua_pop(L_, 1);
      return failed;
    }
    std::string kind = text_of(L_, -1);
    lua_pop(L_, 1);
    auto failed = node(kind, depth, out);
    lua_pop(L_, 1);
    return failed;
  }

 private:
  std::optional<std::string> pop_with(std::string text) {
    lua_pop(L_, 1);
    return text;
  }

  std::optional<std::string> count() {
    if (++nodes_ > kMaxNodes)
      return "the view has more than 4000 nodes; summarize or paginate the data";
    return std::nullopt;
  }

  // The entries 1, 2, ... of the table on top, up to the first nil.
  std::optional<std::string> entries(int depth, std::vector<ViewNode>& out) {
    for (lua_Integer i = 1;; ++i) {
      lua_rawgeti(L_, -1, i);
      if (lua_isnil(L_, -1)) {
        lua_pop(L_, 1);
        return std::nullopt;
      }
      if (auto failed = read(depth + 1, out)) return failed;
    }
  }

  // The raw field `name` of the node on top, pushed.
  int field(const char* name) {
    lua_pushstring(L_, name);
    return lua_rawget(L_, -2);
  }

  std::optional<std::string> text_field(const std::string& prefix, const char* name,
                                        std::string& out, bool required) {
    const int t = field(name);
    if (t == LUA_TNIL) {
      lua_pop(L_, 1);
      if (required) return prefix + "needs " + name;
      return std::nullopt;
    }
    if (t != LUA_TSTRING && t != LUA_TNUMBER) {
      lua_pop(L_, 1);
      return prefix + "'" + name + "' must be a string";
    }
    out = text_of(L_, -1);
    lua_pop(L_, 1);
    return std::nullopt;
  }

  std::optional<std::string> handler_field(const std::string& prefix, const char* name,
                                           ViewNode& node) {
    const int t = field(name);
    if (t == LUA_TNIL) {
      lua_pop(L_, 1);
      return prefix + "needs " + name + " = function(...) end";
    }
    if (t != LUA_TFUNCTION) {
      lua_pop(L_, 1);
      return prefix + "'" + name + "' must be a function";
    }
    node.handler = static_cast<int>(handlers.size());
    handlers.push_back(luaL_ref(L_, LUA_REGISTRYINDEX));
    return std::nullopt;
  }

  std::optional<std::string> number_field(const std::string& prefix, const char* name,
                                          double& out) {
    const int t = field(name);
    if (t == LUA_TNIL) {
      lua_pop(L_, 1);
      return std::nullopt;
    }
    int ok = 0;
    const double v = lua_tonumberx(L_, -1, &ok);
    lua_pop(L_, 1);
    // A NaN bound cannot be clamped against: it is refused like a non-number.
    if (!ok || std::isnan(v)) return prefix + "'" + name + "' must be a number";
    out = v;
    return std::nullopt;
  }

  std::optional<std::string> node(const std::string& kind, int depth, std::vector<ViewNode>& out) {
    if (auto failed = count()) return failed;
    if (kind == "span") return "ui.span goes inside ui.text { ... }, not directly in a layout";
    bool known = false;
    for (auto k : kKinds) known = known || k == kind;
    if (!known) return "unknown node '" + kind + "'";
    const std::string prefix = "ui." + kind + " ";
    ViewNode node;
    node.kind = kind;
    if (kind == "column" || kind == "row" || kind == "grid") {
      if (kind != "grid" && field("on_click") != LUA_TNIL) {
        lua_pop(L_, 1);
        if (auto failed = handler_field(prefix, "on_click", node)) return failed;
      } else {
        lua_pop(L_, 1);
      }
      if (auto failed = entries(depth, node.children)) return failed;
    } else if (kind == "button") {
      if (auto failed = text_field(prefix, "label", node.label, true)) return failed;
      if (auto failed = handler_field(prefix, "on_click", node)) return failed;
    } else if (kind == "tabs") {
      if (field("options") == LUA_TTABLE) {
        for (lua_Integer i = 1;; ++i) {
          lua_rawgeti(L_, -1, i);
          if (lua_isnil(L_, -1)) {
            lua_pop(L_, 1);
            break;
          }
          node.options.push_back(text_of(L_, -1));
          lua_pop(L_, 1);
        }
      }
      lua_pop(L_, 1);
      if (node.options.empty()) return prefix + "needs options = { ... }";
      node.current = node.options.front();
      if (auto failed = text_field(prefix, "value", node.current, false)) return failed;
      if (auto failed = handler_field(prefix, "on_change", node)) return failed;
    } else if (kind == "toggle") {
      if (auto failed = text_field(prefix, "label", node.label, false)) return failed;
      const int t = field("value");
      if (t != LUA_TNIL && t != LUA_TBOOLEAN) {
        lua_pop(L_, 1);
        return prefix + "'value' must be true or false";
      }
      node.on = lua_toboolean(L_, -1);
      lua_pop(L_, 1);
      if (auto failed = handler_field(prefix, "on_change", node)) return failed;
    } else if (kind == "slider") {
      if (auto failed = number_field(prefix, "min", node.min)) return failed;
      node.max = 1;
      if (auto failed = number_field(prefix, "max", node.max)) return failed;
      if (auto failed = text_field(prefix, "label", node.label, false)) return failed;
      node.max = std::max(node.max, node.min + 2.220446049250313e-16);
      if (auto failed = handler_field(prefix, "on_change", node)) return failed;
    } else if (kind == "link") {
      std::string url;
      if (auto failed = text_field(prefix, "url", url, true)) return failed;
      if (!url.starts_with("https://") && !url.starts_with("http://"))
        return prefix + "url must be http(s)";
    } else if (kind == "text") {
      for (lua_Integer i = 1;; ++i) {
        lua_rawgeti(L_, -1, i);
        if (lua_isnil(L_, -1)) {
          lua_pop(L_, 1);
          break;
        }
        node.label += text_of(L_, -1);
        lua_pop(L_, 1);
      }
    }
    out.push_back(std::move(node));
    return std::nullopt;
  }

  lua_State* L_;
  int nodes_ = 0;
};

}  // namespace

std::expected<ViewRead, std::string> read_view(Vm& vm, Ref value) {
  auto* L = static_cast<lua_State*>(vm.state());
  lua_rawgeti(L, LUA_REGISTRYINDEX, value);
  Reader reader(L);
  std::vector<ViewNode> nodes;
  auto failed = reader.read(0, nodes);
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
