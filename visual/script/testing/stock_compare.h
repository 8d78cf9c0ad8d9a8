#pragma once

// For tests that hold a counting library function against the stock one: both run the same
// expression in their own plain state and must give the same values, types and errors.

#include <span>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace rovedizi::visual::script::testing {

// A budget check that never ends the call.
inline void never_stop(lua_State*) {}

// Every value the expression gives in `L`, with its type, or its error.
inline std::string evaluate(lua_State* L, const std::string& expression) {
  const std::string chunk =
      "local out = {} "
      "local r = table.pack(pcall(function() return " +
      expression +
      " end)) "
      "for i = 1, r.n do out[#out + 1] = type(r[i]) .. ':' .. tostring(r[i]) "
      "end return table.concat(out, ' | ')";
  if (luaL_dostring(L, chunk.c_str()) != LUA_OK)
    return std::string("chunk: ") + lua_tostring(L, -1);
  std::string out = lua_tostring(L, -1);
  lua_pop(L, 1);
  return out;
}

// Each expression gives the same in `bounded` as in `stock`.
inline void expect_same_as_stock(lua_State* stock, lua_State* bounded,
                                 std::span<const char* const> expressions) {
  for (const char* expression : expressions)
    EXPECT_EQ(evaluate(bounded, expression), evaluate(stock, expression)) << expression;
}

}  // namespace rovedizi::visual::script::testing
