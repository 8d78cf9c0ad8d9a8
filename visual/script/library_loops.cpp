#include "visual/script/library_loops.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

// The matching and looping rules here are Lua 5.4's own, followed step for step so that
// scripts see the stock results and errors (lstrlib.c and ltablib.c, Copyright (C) 1994-2022
// Lua.org, PUC-Rio, MIT licence: https://www.lua.org/license.html); what is ours is the
// budget check between steps.

namespace rovedizi::visual::script {

namespace {

// Lua errors unwind with longjmp: nothing in this file may hold a value with a destructor
// while it calls into the state.

// How many loop steps pass between two budget checks: a check takes a lock and reads the
// clock.
constexpr int kCheckEvery = 1024;

// The largest string the stock library builds.
constexpr std::size_t kMaxSize = sizeof(std::size_t) < sizeof(lua_Integer)
                                     ? static_cast<std::size_t>(-1)
                                     : static_cast<std::size_t>(LUA_MAXINTEGER);

// Counts loop steps and calls the budget check once every kCheckEvery of them.
struct Steps {
  lua_State* L;
  StepCheck check;
  int countdown = kCheckEvery;

  void step() {
    if (--countdown > 0) return;
    countdown = kCheckEvery;
    check(L);
  }
};

Steps steps_of(lua_State* L) {
  return Steps{L, reinterpret_cast<StepCheck>(lua_touserdata(L, lua_upvalueindex(1)))};
}

int str_rep(lua_State* L) {
  std::size_t length = 0;
  std::size_t separator_length = 0;
  const char* s = luaL_checklstring(L, 1, &length);
  lua_Integer n = luaL_checkinteger(L, 2);
  const char* separator = luaL_optlstring(L, 3, "", &separator_length);
  if (n <= 0 || length + separator_length == 0) {
    // Zero-length pieces make "" however many there are.
    lua_pushliteral(L, "");
    return 1;
  }
  if (length + separator_length < length ||
      length + separator_length > kMaxSize / static_cast<std::size_t>(n))
    return luaL_error(L, "resulting string too large");
  const std::size_t total =
      static_cast<std::size_t>(n) * length + static_cast<std::size_t>(n - 1) * separator_length;
  Steps steps = steps_of(L);
  luaL_Buffer buffer;
  char* p = luaL_buffinitsize(L, &buffer, total);
  while (n-- > 1) {
    std::memcpy(p, s, length);
    p += length;
    if (separator_length > 0) {
      std::memcpy(p, separator, separator_length);
      p += separator_length;
    }
    steps.step();
  }
  std::memcpy(p, s, length);
  luaL_pushresultsize(&buffer, total);
  return 1;
}

// What a table argument must offer, as the stock table library checks it.
constexpr int kRead = 1;
constexpr int kWrite = 2;
constexpr int kLength = 4;

bool has_field(lua_State* L, const char* key, int n) {
  lua_pushstring(L, key);
  return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or a value whose metatable offers the metamethods `what` needs.
void check_table(lua_State* L, int arg, int what) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  int n = 1;
  if (lua_getmetatable(L, arg) && (!(what & kRead) || has_field(L, "__index", ++n)) &&
      (!(what & kWrite) || has_field(L, "__newindex", ++n)) &&
      (!(what & kLength) || has_field(L, "__len", ++n))) {
    lua_pop(L, n);
    return;
  }
  luaL_checktype(L, arg, LUA_TTABLE);  // raises the stock error
}

lua_Integer length_of(lua_State* L, int arg, int what) {
  check_table(L, arg, what | kLength);
  return luaL_len(L, arg);
}

int tab_insert(lua_State* L) {
  lua_Integer end = length_of(L, 1, kRead | kWrite);
  end = static_cast<lua_Integer>(static_cast<lua_Unsigned>(end) + 1u);  // first empty slot
  lua_Integer position = 0;
  switch (lua_gettop(L)) {
    case 2:
      position = end;
      break;
    case 3: {
      position = luaL_checkinteger(L, 2);
      luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u < static_cast<lua_Unsigned>(end), 2,
                    "position out of bounds");
      Steps steps = steps_of(L);
      for (lua_Integer i = end; i > position; --i) {
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
        steps.step();
      }
      break;
    }
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_seti(L, 1, position);
  return 0;
}

int tab_remove(lua_State* L) {
  const lua_Integer size = length_of(L, 1, kRead | kWrite);
  lua_Integer position = luaL_optinteger(L, 2, size);
  // The stock library names argument 1 here.
  if (position != size)
    luaL_argcheck(L, static_cast<lua_Unsigned>(position) - 1u <= static_cast<lua_Unsigned>(size), 1,
                  "position out of bounds");
  lua_geti(L, 1, position);
  Steps steps = steps_of(L);
  for (; position < size; ++position) {
    lua_geti(L, 1, position + 1);
    lua_seti(L, 1, position);
    steps.step();
  }
  lua_pushnil(L);
  lua_seti(L, 1, position);
  return 1;
}

int tab_move(lua_State* L) {
  const lua_Integer first = luaL_checkinteger(L, 2);
  const lua_Integer last = luaL_checkinteger(L, 3);
  const lua_Integer to = luaL_checkinteger(L, 4);
  const int target = !lua_isnoneornil(L, 5) ? 5 : 1;
  check_table(L, 1, kRead);
  check_table(L, target, kWrite);
  if (last >= first) {
    luaL_argcheck(L, first > 0 || last < LUA_MAXINTEGER + first, 3, "too many elements to move");
    const lua_Integer n = last - first + 1;
    luaL_argcheck(L, to <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    Steps steps = steps_of(L);
    // Forward unless the ranges overlap with the destination ahead, as the stock library.
    if (to > last || to <= first || (target != 1 && !lua_compare(L, 1, target, LUA_OPEQ))) {
      for (lua_Integer i = 0; i < n; ++i) {
        lua_geti(L, 1, first + i);
        lua_seti(L, target, to + i);
        steps.step();
      }
    } else {
      for (lua_Integer i = n - 1; i >= 0; --i) {
        lua_geti(L, 1, first + i);
        lua_seti(L, target, to + i);
        steps.step();
      }
    }
  }
  lua_pushvalue(L, target);
  return 1;
}

// table.sort as the stock library sorts: the same comparisons in the same order, each one a
// counted step (a C comparator or __index never reaches the instruction hook).
using Index = unsigned int;
constexpr Index kRandomLimit = 100u;  // below this many elements the pivot is the middle one

// A pivot seed from the clock, as the stock library takes one when partitions go lopsided.
unsigned int random_pivot_seed() {
  const std::clock_t c = std::clock();
  const std::time_t t = std::time(nullptr);
  unsigned int words[sizeof c / sizeof(unsigned int) + sizeof t / sizeof(unsigned int)];
  std::memcpy(words, &c, sizeof c / sizeof(unsigned int) * sizeof(unsigned int));
  std::memcpy(words + sizeof c / sizeof(unsigned int), &t,
              sizeof t / sizeof(unsigned int) * sizeof(unsigned int));
  unsigned int seed = 0;
  for (unsigned int word : words) seed += word;
  return seed;
}

void set_two(lua_State* L, Index i, Index j) {
  lua_seti(L, 1, i);
  lua_seti(L, 1, j);
}

bool sort_less(lua_State* L, Steps& steps, int a, int b) {
  steps.step();
  if (lua_isnil(L, 2)) return lua_compare(L, a, b, LUA_OPLT);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, a - 1);
  lua_pushvalue(L, b - 2);
  lua_call(L, 2, 1);
  const bool less = lua_toboolean(L, -1);
  lua_pop(L, 1);
  return less;
}

Index partition(lua_State* L, Steps& steps, Index lo, Index up) {
  Index i = lo;
  Index j = up - 1;
  for (;;) {
    while (lua_geti(L, 1, ++i), sort_less(L, steps, -1, -2)) {
      if (i == up - 1) luaL_error(L, "invalid order function for sorting");
      lua_pop(L, 1);
    }
    while (lua_geti(L, 1, --j), sort_less(L, steps, -3, -1)) {
      if (j < i) luaL_error(L, "invalid order function for sorting");
      lua_pop(L, 1);
    }
    if (j < i) {
      lua_pop(L, 1);
      set_two(L, up - 1, i);
      return i;
    }
    set_two(L, i, j);
  }
}

Index choose_pivot(Index lo, Index up, unsigned int seed) {
  const Index quarter = (up - lo) / 4;
  return seed % (quarter * 2) + (lo + quarter);
}

void sort_range(lua_State* L, Steps& steps, Index lo, Index up, unsigned int seed) {
  while (lo < up) {
    lua_geti(L, 1, lo);
    lua_geti(L, 1, up);
    if (sort_less(L, steps, -1, -2))
      set_two(L, lo, up);
    else
      lua_pop(L, 2);
    if (up - lo == 1) break;
    Index p = (up - lo < kRandomLimit || seed == 0) ? (lo + up) / 2 : choose_pivot(lo, up, seed);
    lua_geti(L, 1, p);
    lua_geti(L, 1, lo);
    if (sort_less(L, steps, -2, -1)) {
      set_two(L, p, lo);
    } else {
      lua_pop(L, 1);
      lua_geti(L, 1, up);
      if (sort_less(L, steps, -1, -2))
        set_two(L, p, up);
      else
        lua_pop(L, 2);
    }
    if (up - lo == 2) break;
    lua_geti(L, 1, p);
    lua_pushvalue(L, -1);
    lua_geti(L, 1, up - 1);
    set_two(L, p, up - 1);
    p = partition(L, steps, lo, up);
    Index smaller = 0;
    if (p - lo < up - p) {
      sort_range(L, steps, lo, p - 1, seed);
      smaller = p - lo;
      lo = p + 1;
    } else {
      sort_range(L, steps, p + 1, up, seed);
      smaller = up - p;
      up = p - 1;
    }
    if ((up - lo) / 128 > smaller) seed = random_pivot_seed();
  }
}

int tab_sort(lua_State* L) {
  const lua_Integer n = length_of(L, 1, kRead | kWrite);
  if (n > 1) {
    luaL_argcheck(L, n < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    Steps steps = steps_of(L);
    sort_range(L, steps, 1, static_cast<Index>(n), 0);
  }
  return 0;
}

void replace(lua_State* L, const char* library, const luaL_Reg* functions, StepCheck check) {
  lua_getglobal(L, library);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(check));
  luaL_setfuncs(L, functions, 1);
  lua_pop(L, 1);
}

}  // namespace

void bound_library_loops(lua_State* L, StepCheck check) {
  const luaL_Reg string_functions[] = {{"rep", str_rep}, {nullptr, nullptr}};
  const luaL_Reg table_functions[] = {{"move", tab_move},
                                      {"insert", tab_insert},
                                      {"remove", tab_remove},
                                      {"sort", tab_sort},
                                      {nullptr, nullptr}};
  replace(L, LUA_STRLIBNAME, string_functions, check);
  replace(L, LUA_TABLIBNAME, table_functions, check);
}

}  // namespace rovedizi::visual::script
