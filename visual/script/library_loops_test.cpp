/*
 * Runs the same Lua expressions in two interpreter states, one with the stock string and table
 * libraries and one whose looping functions were replaced by bound_library_loops, and compares the
 * outcomes. Both states load the same Lua helpers, which turn a table's contents and the
 * metamethod calls made on it into text, so a difference in access order shows up as well as a
 * difference in the result. A second test evaluates expressions in the counting state alone, where
 * huge counts of empty pieces must give an empty string. The tests hold raw states and close them
 * themselves.
 */
#include "visual/script/library_loops.h"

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

using testing::evaluate;
using testing::expect_same_as_stock;
using testing::never_stop;

// Helpers the expressions use: `proxy` logs every read and write through its metamethods
// (and answers # with `length` when given), `show` writes a table's slots 1..n and the log.
constexpr const char* kHelpers = R"x(
log = {}
function proxy(store, length)
  local meta = {
    __index = function(_, k) log[#log + 1] = "r" .. tostring(k) return store[k] end,
    __newindex = function(_, k, v) log[#log + 1] = "w" .. tostring(k) .. "=" .. tostring(v) store[k] = v end,
  }
  if length then meta.__len = function() log[#log + 1] = "#" return length end end
  return setmetatable({}, meta), store
end
function show(t, n)
  local out = {}
  for i = 1, n or 6 do out[#out + 1] = tostring(rawget(t, i)) end
  local text = table.concat(out, ",") .. " log " .. table.concat(log, " ")
  log = {}
  return text
end
)x";

// A plain state with the stock libraries, their counted loops replaced when `bounded`.
lua_State* loops_state(bool bounded) {
  // The state goes to the caller, who must end it with lua_close; nothing here owns it afterwards.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  // This has to follow luaL_openlibs, because the replacement looks up the global string and table
  // libraries and writes into them. The tables are changed in place, so a method call such as
  // ("ab"):rep(2), which finds rep through the string metatable, reaches the counting copy as
  // well.
  if (bounded) bound_library_loops(L, never_stop);
  // A failed chunk leaves its message on top of the stack. ADD_FAILURE marks the test as failed
  // but does not leave the function, so the caller still gets a state it can close.
  if (luaL_dostring(L, kHelpers) != LUA_OK) ADD_FAILURE() << lua_tostring(L, -1);
  return L;
}

// Covers argument errors, boundary counts, copy direction and metamethod traffic. Moving slots 1
// to 3 of {1, 2, 3} to 2 overlaps with the destination ahead, so it must copy backwards and give
// 1,1,2,3; a forward copy would give 1,1,1,1. Repeating "x" 2^62 times with a one-byte separator
// must fail before any buffer is made: a piece of 2 bytes exceeds (2^63 - 1) / 2^62, which is 1.
TEST(BoundedLibraryLoops, GiveTheStockLibrarysResultsMetamethodCallsAndErrors) {
  // Calls that change a table are wrapped in a function so that the table can be shown afterwards.
  // For proxy({1, 2}, 5), inserting 0 at 2 logs # r5 w6=nil r4 w5=nil r3 w4=nil r2 w3=2 w2=0. The
  // log is a global that show empties, so an expression that raises before show leaves entries for
  // the next one to print; keep that in mind when reordering. The sort cases with a comparator
  // record or count its calls, and the last two lengths, 2^31 and 2^31 - 1, are both refused as
  // too big.
  const char* expressions[] = {
      R"x(string.rep("ab", 3))x",
      R"x(string.rep("ab", 3, ", "))x",
      R"x(string.rep("x", 1, ","))x",
      R"x(("a\0b"):rep(2, "\0"))x",
      R"x(string.rep("", 1000))x",
      R"x(string.rep("", 1000, ""))x",
      R"x(string.rep("", 3, ","))x",
      R"x(string.rep("", 1, ","))x",
      R"x(string.rep("x", 0))x",
      R"x(string.rep("x", -5, ","))x",
      R"x(string.rep("x", math.mininteger))x",
      R"x(string.rep(12, 2))x",
      R"x(string.rep("x", "3"))x",
      R"x(string.rep("x", 2, 5))x",
      R"x(string.rep("ab", math.maxinteger))x",
      R"x(string.rep("x", 2^62, "x"))x",
      R"x(string.rep("x", 1.5))x",
      R"x(string.rep("x", 1e300))x",
      R"x(string.rep())x",
      R"x(string.rep("x"))x",
      R"x(string.rep({}, 2))x",
      R"x(string.rep("x", 2, {}))x",
      R"x(("ab"):rep(2))x",
      R"x(show(table.move({1, 2, 3}, 1, 3, 2)))x",
      R"x(show(table.move({1, 2, 3, 4}, 2, 4, 1)))x",
      R"x(show(table.move({1, 2, 3}, 1, 3, 1)))x",
      R"x(show(table.move({1, 2, 3}, 1, 3, 5)))x",
      R"x(show(table.move({1, 2, 3}, 3, 1, 2)))x",
      R"x(show(table.move({1, 2, 3}, 1, 3, 2, {})))x",
      R"x(show(table.move({1, 2, 3}, 0, 1, 2)))x",
      R"x(show(table.move({1, 2, 3}, -1, 1, 1)))x",
      R"x(show((proxy({1, 2, 3}))))x",
      R"x((function() local p = proxy({1, 2, 3}) table.move(p, 1, 3, 2) return show(p) end)())x",
      R"x((function() local p, s = proxy({1, 2, 3, 4}) table.move(p, 2, 4, 1) return show(s) end)())x",
      R"x((function() local p, s = proxy({1, 2, 3}) table.move(p, 1, 3, 2, p) return show(s) end)())x",
      R"x((function() local p, s = proxy({1, 2, 3}) local q, d = proxy({}) table.move(p, 1, 3, 2, q) return show(d) end)())x",
      R"x((function() local p, s = proxy({1, 2, 3}) local t = table.move(p, 1, 2, 2, {}) return show(t) end)())x",
      R"x((function() local t = {1} return table.move(t, 1, 1, 1) == t end)())x",
      R"x((function() local t = {} return table.move({1}, 1, 1, 1, t) == t end)())x",
      R"x(show(table.move("abc", 1, 2, 1, {})))x",
      R"x(table.move({}, 1, 2, 1, "abc"))x",
      R"x(table.move({}, 1, math.maxinteger, 2))x",
      R"x(table.move({}, -1, math.maxinteger, 1))x",
      R"x(table.move({}, math.mininteger, 0, 1))x",
      R"x(table.move({}, 0, math.maxinteger - 1, 2))x",
      R"x(show(table.move({}, 2, 1, math.maxinteger)))x",
      R"x(show(table.move({}, 1, 1, math.maxinteger)))x",
      R"x(table.move(1, 1, 1, 1))x",
      R"x(table.move(nil, 1, 1, 1))x",
      R"x(table.move({}, 1, 1, 1, 2))x",
      R"x(table.move({}, 1))x",
      R"x(table.move({}, 1, 1.5, 1))x",
      R"x(show(table.move({}, "1", "2", "3")))x",
      R"x(show(table.move({1, 2}, 1, 2, 1, nil)))x",
      R"x((function() local t = {1, 2, 3} table.insert(t, 4) return show(t) end)())x",
      R"x((function() local t = {1, 2, 3} table.insert(t, 1, 0) return show(t) end)())x",
      R"x((function() local t = {1, 2, 3} table.insert(t, 4, 9) return show(t) end)())x",
      R"x((function() local t = {1, 2, 3} table.insert(t, 2, nil) return show(t) end)())x",
      R"x(table.insert({1, 2, 3}, 5, 9))x",
      R"x(table.insert({1, 2, 3}, 0, 9))x",
      R"x(table.insert({1, 2, 3}, -1, 9))x",
      R"x(table.insert({}))x",
      R"x(table.insert({}, 1, 2, 3))x",
      R"x(table.insert({}, "x", 2))x",
      R"x(table.insert({}, 1.5, 2))x",
      R"x(table.insert(nil, 1))x",
      R"x(table.insert("abc", 1))x",
      R"x((function() local p, s = proxy({1, 2, 3}) table.insert(p, 1, 0) return show(s) end)())x",
      R"x((function() local p, s = proxy({1, 2}, 5) table.insert(p, 2, 0) return show(s, 7) end)())x",
      R"x((function() local p, s = proxy({}, math.maxinteger) table.insert(p, 1) return show(s) end)())x",
      R"x((function() local p, s = proxy({}, 1.5) table.insert(p, 1) return show(s) end)())x",
      R"x((function() local p, s = proxy({}, "2") table.insert(p, 1) return show(s) end)())x",
      R"x((function() local t = {1, 2, 3} return table.remove(t), show(t) end)())x",
      R"x((function() local t = {1, 2, 3} return table.remove(t, 1), show(t) end)())x",
      R"x((function() local t = {1, 2, 3} return table.remove(t, 4), show(t) end)())x",
      R"x((function() local t = {} return table.remove(t), table.remove(t, 0), table.remove(t, 1), show(t) end)())x",
      R"x(table.remove({1, 2, 3}, 5))x",
      R"x(table.remove({1, 2, 3}, 0))x",
      R"x(table.remove({1, 2, 3}, -1))x",
      R"x(table.remove({1, 2, 3}, "x"))x",
      R"x(table.remove(nil))x",
      R"x(table.remove({1, 2}, nil))x",
      R"x((function() local p, s = proxy({1, 2, 3}) return table.remove(p, 1), show(s) end)())x",
      R"x((function() local p, s = proxy({1, 2, 3}, 5) return table.remove(p, 2), show(s, 7) end)())x",
      R"x((function() local p, s = proxy({1, 2, 3}, 0) return table.remove(p), table.remove(p, 1), show(s) end)())x",
      R"x((function() local t = {3, 1, 2} table.sort(t) return show(t) end)())x",
      R"x((function() local t = {3, 1, 2, 5, 4} table.sort(t, function(a, b) return a > b end) return show(t) end)())x",
      R"x((function() local t = {"b", "a"} table.sort(t, nil) return show(t) end)())x",
      R"x((function() local t = {5} table.sort(t, 7) return show(t) end)())x",
      R"x((function() local p, s = proxy({5, 3, 8, 1, 9, 2, 7}) table.sort(p) return show(s, 7) end)())x",
      R"x((function() local p, s = proxy({4, 3, 2, 1}, 3) table.sort(p) return show(s) end)())x",
      R"x((function() local seen = {} local t = {9, 4, 7, 1, 8, 2, 6, 3, 5, 0, 11, 10} table.sort(t, function(a, b) seen[#seen + 1] = a .. "<" .. b return a < b end) return table.concat(seen, " "), table.concat(t, ",") end)())x",
      R"x((function() local t, c = {}, 0 for i = 1, 300 do t[i] = (i * 7919) % 301 end table.sort(t, function(a, b) c = c + 1 return a < b end) return c, table.concat(t, ",", 1, 12) end)())x",
      R"x((function() local t = {} for i = 1, 150 do t[i] = i % 3 end table.sort(t) return table.concat(t, ",") end)())x",
      R"x(table.sort({1, "x"}))x",
      R"x(table.sort({1, 2, 3}, 5))x",
      R"x(table.sort({1, 2, 3}, function() return true end))x",
      R"x(table.sort({3, 2, 1, 0}, function(a, b) return a ~= 2 end))x",
      R"x(table.sort(nil))x",
      R"x(table.sort("abc"))x",
      R"x(table.sort(setmetatable({}, {__len = function() return 2^31 end})))x",
      R"x(table.sort(setmetatable({}, {__len = function() return 2^31 - 1 end})))x",
  };
  // Two states are needed because the replacement overwrites the library functions in place, so a
  // single state cannot offer both sets.
  lua_State* stock = loops_state(false);
  lua_State* bounded = loops_state(true);
  expect_same_as_stock(stock, bounded, expressions);
  // lua_close also frees the tables and closures that the expressions left behind.
  lua_close(stock);
  lua_close(bounded);
}

// The stock library copies zero-length pieces as often as asked and gives "": so do these, at
// once.
TEST(BoundedLibraryLoops, RepeatZeroLengthPiecesAtOnce) {
  // With no text and no separator, str_rep returns before it sizes a buffer or enters its loop, so
  // the count does not affect the time taken.
  lua_State* bounded = loops_state(true);
  // 1e15 is a float with a whole value, which luaL_checkinteger accepts as an integer. Nothing
  // follows "string:" in the expected text because the result is empty. If the early return were
  // lost, these counts would turn into loops of 10^15 steps and more.
  for (const char* expression :
       {R"x(string.rep("", 1e15))x", R"x(string.rep("", math.maxinteger, ""))x",
        R"x(("").rep("", math.maxinteger))x"})
    EXPECT_EQ(evaluate(bounded, expression), "boolean:true | string:") << expression;
  lua_close(bounded);
}

}  // namespace
}  // namespace rovedizi::visual::script
