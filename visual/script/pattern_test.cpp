/*
 * Evaluates a list of Lua expressions in two separate states, one with the stock string library
 * and one whose four pattern functions have been replaced, and passes both states to a helper that
 * compares them. No expected values are written down: the stock state supplies them, error cases
 * included. Both states come from the same builder, so the pattern functions are the one intended
 * difference between them. The states are reused for the whole list, so an expression must not
 * change globals or library tables that a later one relies on.
 */
#include "visual/script/pattern.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "visual/script/testing/stock_compare.h"

namespace rovedizi::visual::script {
namespace {

using testing::expect_same_as_stock;
using testing::never_stop;

// A plain state with the stock libraries, its pattern functions replaced when `bounded`.
lua_State* pattern_state(bool bounded) {
  // The caller owns the returned state and has to end it with lua_close, as the test does for
  // both.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (bounded) {
    // bound_pattern_functions works on whatever table is on top of the stack, so the string table
    // is pushed first and popped afterwards. Method calls such as ("x y"):gsub(...) get the
    // replaced functions too, because the metatable of strings looks them up in this same table.
    lua_getglobal(L, "string");
    bound_pattern_functions(L, never_stop);
    lua_pop(L, 1);
  }
  return L;
}

TEST(BoundedPatterns, GiveTheStockLibrarysResultsAndErrors) {
  // Raw literals pass backslashes through untouched, so "\0" is decoded by Lua and does not cut
  // the C string short. The gmatch cases collect their results in a table and join them with
  // commas, which turns an iterator into one value to compare. Edge positions are covered on
  // purpose: an empty pattern in "hello" matches at 6, just past the end, but not at 10.
  const char* expressions[] = {
      R"x(string.find("hello world", "o w"))x",
      R"x(string.find("hello world", "o", 6))x",
      R"x(string.find("hello world", "l+"))x",
      R"x(string.find("hello", "l", -2))x",
      R"x(string.find("hello", "", 10))x",
      R"x(string.find("hello", "", 6))x",
      R"x(string.find("a.b", ".", 1, true))x",
      R"x(string.find("a\0b", "\0b"))x",
      R"x(string.find("abc", "(b)(c)"))x",
      R"x(string.find("abc", "()b()"))x",
      R"x(string.find("aaa", "^a-$"))x",
      R"x(string.find("key = value", "(%w+)%s*=%s*(%w+)"))x",
      R"x(string.find("THE (quick) fox", "%((%a+)%)"))x",
      R"x(string.find("x = f(a(b)c) + 1", "%b()"))x",
      R"x(string.find("THE quick", "%f[%a]%a+", 4))x",
      R"x(string.find("a,b,,c", "[^,]*", 5))x",
      R"x(string.find("x]y", "[]]"))x",
      R"x(string.find("a-b", "[a%-]+"))x",
      R"x(string.find("2024-01-05", "(%d+)-(%d+)-(%d+)"))x",
      R"x(string.find("abcabc", "(abc)%1"))x",
      R"x(string.find("abc", "a?b?c?d?"))x",
      R"x(string.find("abc", "[a-"))x",
      R"x(string.find("abc", "%"))x",
      R"x(string.find("abc", "(()"))x",
      R"x(string.find("abc", "%1"))x",
      R"x(string.find("abc", "a)"))x",
      R"x(string.find("abc", "%f"))x",
      R"x(string.find("abc", "%b"))x",
      R"x(string.find("abc", string.rep("(a)", 33)))x",
      R"x(string.find(string.rep("a", 300), string.rep("a?", 300) .. string.rep("a", 300)))x",
      R"x(string.find({}, "a"))x",
      R"x(string.match("hello 123 world", "%d+"))x",
      R"x(string.match("  trim  ", "^%s*(.-)%s*$"))x",
      R"x(string.match("a=1, b=2", "(%w+)=(%w+)", 5))x",
      R"x(string.match("abc", "()", 4))x",
      R"x(string.match("abc", "x"))x",
      R"x(string.match("path/to/file.txt", "([^/]+)%.(%w+)$"))x",
      R"x(string.match("[[x]]", "%[(%b[])%]"))x",
      R"x(string.match("abc", "a*?"))x",
      R"x(string.match(12345, "3(4)"))x",
      R"x(string.match("\255\1", "[\1-\255]+"))x",
      R"x(string.match("Über", "%u"))x",
      R"x(table.concat((function() local t = {} for w in string.gmatch("one two  three", "%a+") do t[#t+1] = w end return t end)(), ","))x",
      R"x(table.concat((function() local t = {} for k, v in string.gmatch("a=1, b=2", "(%w+)=(%w+)") do t[#t+1] = k .. v end return t end)(), ","))x",
      R"x(table.concat((function() local t = {} for p in string.gmatch("abc", "()") do t[#t+1] = p end return t end)(), ","))x",
      R"x(table.concat((function() local t = {} for w in string.gmatch("abc", "^a") do t[#t+1] = w end return t end)(), ","))x",
      R"x(table.concat((function() local t = {} for w in string.gmatch("a1b2c3", "%d", 4) do t[#t+1] = w end return t end)(), ","))x",
      R"x(table.concat((function() local t = {} for w in string.gmatch("a,b", "[^,]*") do t[#t+1] = "<" .. w .. ">" end return t end)(), ","))x",
      R"x(string.gsub("hello world", "o", "0"))x",
      R"x(string.gsub("hello world", "(%w+)", "<%1>"))x",
      R"x(string.gsub("hello world", "%w+", "%0 %0", 1))x",
      R"x(string.gsub("abc", "", "-"))x",
      R"x(string.gsub("abc", "^", ">"))x",
      R"x(string.gsub("abc", "$", "<"))x",
      R"x(string.gsub("abc", "()", "%1"))x",
      R"x(string.gsub("50%", "%%", "%%%%"))x",
      R"x(string.gsub("abc", "b", "%2"))x",
      R"x(string.gsub("abc", "b", "%x"))x",
      R"x(string.gsub("abc", "%w", {a = 1, b = true}))x",
      R"x(string.gsub("abc", "%w", {b = false}))x",
      R"x(string.gsub("abc", "%w", {a = {}}))x",
      R"x(string.gsub("abc", "(%w)", function(c) if c == "b" then return nil end return c:upper() end))x",
      R"x(string.gsub("a b", "(%w)", function(c) return 7 end))x",
      R"x(string.gsub("abc", "%w"))x",
      R"x(string.gsub("abc", "%w", "x", 0))x",
      R"x(string.gsub("abc", "%w", "x", -1))x",
      R"x(string.gsub("hello", "l", 5))x",
      R"x(("x y"):gsub("%s", "_"))x",
      R"x(("a.b.c"):find(".", 2, true))x",
  };
  // Stock goes first and bounded second, the order in which expect_same_as_stock receives them.
  lua_State* stock = pattern_state(false);
  lua_State* bounded = pattern_state(true);
  expect_same_as_stock(stock, bounded, expressions);
  lua_close(stock);
  lua_close(bounded);
}

}  // namespace
}  // namespace rovedizi::visual::script
