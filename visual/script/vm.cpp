#include "visual/script/vm.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "visual/script/library_loops.h"
#include "visual/script/luau_front.h"
#include "visual/script/pattern.h"
#include "visual/script/prelude.h"
#include "visual/script/values.h"

namespace rovedizi::visual::script {

namespace {

// How often the watchdog looks at the stop flag while a script call runs.
constexpr auto kStopPoll = std::chrono::milliseconds(5);
constexpr const char* kReadonly = "attempt to modify a readonly table";

}  // namespace

struct Vm::Impl {
  lua_State* L = nullptr;
  std::size_t used = 0;
  std::size_t peak = 0;
  std::size_t headroom = 0;  // allowed past the budget while native code reads the state
  bool over_memory = false;
  // Set once a budget ran out or the check was stopped: the script may not catch that error.
  std::optional<VmError::Case> fatal;
  std::shared_ptr<const std::atomic<bool>> stop;
  std::vector<std::string> printed;
  Ref randomseed = LUA_NOREF;
  Ref env = LUA_NOREF;

  // The budget watchdog. A script call runs without a hook (a count hook in this VM traps
  // every instruction and halves its speed); when the call's deadline passes or the stop flag
  // is set, the watchdog installs a count hook of 1, as the stand-alone interpreter does from
  // its signal handler, and the hook ends the call at its next instruction.
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // while a call runs
  std::uint64_t call = 0;                                         // counts call starts and ends
  bool quit = false;
  std::thread watchdog;

  void watch();

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      quit = true;
    }
    wake.notify_all();
    if (watchdog.joinable()) watchdog.join();
    if (L) lua_close(L);
  }
};

namespace {

Vm::Impl& impl_of(lua_State* L) {
  return **static_cast<Vm::Impl**>(lua_getextraspace(L));
}

void* counting_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto& impl = *static_cast<Vm::Impl*>(ud);
  const std::size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    impl.used -= old;
    return nullptr;
  }
  if (nsize > old && impl.used - old + nsize > kMemoryLimit + impl.headroom) {
    impl.over_memory = true;
    return nullptr;
  }
  void* grown = std::realloc(ptr, nsize);
  if (!grown) return nullptr;
  impl.used = impl.used - old + nsize;
  impl.peak = std::max(impl.peak, impl.used);
  return grown;
}

// The text of an ending the script may not catch.
const char* fatal_text(VmError::Case which) {
  return which == VmError::Case::Stopped ? kStoppedText : kTimeBudgetText;
}

[[noreturn]] void raise_fatal(lua_State* L, VmError::Case which) {
  impl_of(L).fatal = which;
  lua_pushstring(L, fatal_text(which));
  lua_error(L);
  std::abort();  // lua_error does not return
}

// The ending due for the running call now, if any: the stop first, then the deadline. Called
// under impl.mutex.
std::optional<VmError::Case> due(const Vm::Impl& impl) {
  if (impl.stop && impl.stop->load(std::memory_order_relaxed)) return VmError::Case::Stopped;
  if (impl.deadline && std::chrono::steady_clock::now() > *impl.deadline)
    return VmError::Case::TimeBudget;
  return std::nullopt;
}

void budget_hook(lua_State* L, lua_Debug*) {
  auto& impl = impl_of(L);
  if (impl.fatal) raise_fatal(L, *impl.fatal);
  std::optional<VmError::Case> ending;
  {
    std::lock_guard lock(impl.mutex);
    ending = due(impl);
    if (!ending) lua_sethook(L, nullptr, 0, 0);  // nothing is due: run on at full speed
  }
  if (ending) raise_fatal(L, *ending);
}

// The check native loops call as they go (the pattern matcher, library_loops.h): the hook runs only
// between instructions, so a long native call ends here with the same error.
void check_budget(lua_State* L) {
  auto& impl = impl_of(L);
  if (impl.fatal) raise_fatal(L, *impl.fatal);
  std::optional<VmError::Case> ending;
  {
    std::lock_guard lock(impl.mutex);
    ending = due(impl);
  }
  if (ending) raise_fatal(L, *ending);
}

}  // namespace

void Vm::Impl::watch() {
  std::unique_lock lock(mutex);
  while (!quit) {
    if (!deadline) {
      wake.wait(lock);
      continue;
    }
    const std::uint64_t current = call;
    const auto due = *deadline;
    wake.wait_until(lock, std::min(due, std::chrono::steady_clock::now() + kStopPoll));
    if (quit || call != current || !deadline) continue;
    const bool stopped = stop && stop->load(std::memory_order_relaxed);
    if (!stopped && std::chrono::steady_clock::now() <= due) continue;
    lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
    wake.wait(lock, [&] { return quit || call != current; });
  }
}

namespace {

// An error raised by a native function, placed at the script line that called it. Lua's
// errors unwind with longjmp: nothing with a destructor may be alive in the raising function.
[[noreturn]] void native_error(lua_State* L, const char* text) {
  push_script_where(L);
  lua_pushstring(L, text);
  lua_concat(L, 2);
  lua_error(L);
  std::abort();
}

// Pushes a number's text as Luau writes it: one number type, whole values without a fraction.
void push_number_text(lua_State* L, int index) {
  char buffer[64];
  if (lua_isinteger(L, index)) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(lua_tointeger(L, index)));
  } else {
    const double value = lua_tonumber(L, index);
    if (std::isnan(value)) {
      std::snprintf(buffer, sizeof buffer, "nan");
    } else if (std::isinf(value)) {
      std::snprintf(buffer, sizeof buffer, value > 0 ? "inf" : "-inf");
    } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
      std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    } else {
      auto end = fmt::format_to_n(buffer, sizeof buffer - 1, "{}", value).out;
      *end = '\0';
    }
  }
  lua_pushstring(L, buffer);
}

// Pushes the value's text: nil "nil", booleans, numbers as above, strings as they are,
// anything else by its __tostring or its type and address.
void push_value_text(lua_State* L, int index) {
  index = lua_absindex(L, index);
  switch (lua_type(L, index)) {
    case LUA_TNUMBER:
      push_number_text(L, index);
      return;
    case LUA_TSTRING:
      lua_pushvalue(L, index);
      return;
    default:
      luaL_tolstring(L, index, nullptr);
      return;
  }
}

std::string value_text(lua_State* L, int index) {
  std::size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);
  return text ? std::string(text, size) : std::string();
}

// The argument's text by the value-to-text rule, of a string only the bytes that can reach a
// line with `room` bytes left: a character cut there starts at or past `room` once made valid,
// since making text valid never shortens it.
std::string print_text(lua_State* L, int index, std::size_t room) {
  if (lua_type(L, index) != LUA_TSTRING) return display_text(L, index);
  std::size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);
  return valid_utf8(std::string_view(text, std::min(size, room + 3)));
}

// Each argument by the value-to-text rule, joined by tabs, the line cut to its longest at a
// character's start. Nothing here raises, so the line may live in native memory.
int script_print(lua_State* L) {
  auto& impl = impl_of(L);
  if (impl.printed.size() >= kPrintedLines) return 0;
  std::string line;
  for (int i = 1; i <= lua_gettop(L) && line.size() < kPrintedLineBytes; ++i) {
    if (i > 1) line += '\t';
    line += print_text(L, i, kPrintedLineBytes - std::min(line.size(), kPrintedLineBytes));
  }
  impl.printed.push_back(cut_utf8(std::move(line), kPrintedLineBytes));
  return 0;
}

int script_tostring(lua_State* L) {
  luaL_checkany(L, 1);
  push_value_text(L, 1);
  return 1;
}

// An operand of `..`: a number becomes its Luau text, every other value passes unchanged.
int script_concat_text(lua_State* L) {
  if (lua_type(L, 1) == LUA_TNUMBER) {
    push_number_text(L, 1);
    return 1;
  }
  lua_settop(L, 1);
  return 1;
}

// string.format with the numbers given to %s written as Luau writes them (5, not 5.0); the
// stock function, its upvalue, does the rest in this same call, so its errors keep the script's
// line.
int script_format(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* spec = lua_tolstring(L, 1, &size);
    const auto at = [&](std::size_t i) { return i < size ? spec[i] : '\0'; };
    const auto digits = [&](std::size_t& i) {
      while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
    };
    int arg = 1;
    for (std::size_t i = 0; i < size; ++i) {
      if (spec[i] != '%') continue;
      if (at(++i) == '%') continue;
      ++arg;
      while (at(i) != '\0' && std::strchr("-+ #0", at(i))) ++i;
      digits(i);
      if (at(i) == '.') digits(++i);
      if (at(i) == 's' && lua_type(L, arg) == LUA_TNUMBER) {
        push_number_text(L, arg);
        lua_replace(L, arg);
      }
    }
  }
  return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

int script_typeof(lua_State* L) {
  luaL_checkany(L, 1);
  if (luaL_getmetafield(L, 1, "__type") == LUA_TSTRING) return 1;
  lua_pushstring(L, luaL_typename(L, 1));
  return 1;
}

// pcall that cannot catch a spent budget or a stop.
int script_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  const int args = lua_gettop(L) - 1;
  const int status = lua_pcall(L, args, LUA_MULTRET, 0);
  auto& impl = impl_of(L);
  impl.headroom = 0;
  if (status != LUA_OK) {
    if (impl.fatal) raise_fatal(L, *impl.fatal);
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
  }
  lua_pushboolean(L, 1);
  lua_insert(L, 1);
  return lua_gettop(L);
}

int script_collectgarbage(lua_State* L) {
  const char* option = luaL_optstring(L, 1, "collect");
  if (std::strcmp(option, "count") != 0)
    native_error(L, "collectgarbage called with invalid option");
  // A second argument must be a whole number.
  luaL_optinteger(L, 2, 0);
  const int kb = lua_gc(L, LUA_GCCOUNT);
  const int rest = lua_gc(L, LUA_GCCOUNTB);
  lua_pushnumber(L, kb + rest / 1024.0);
  return 1;
}

// Writes the value on top of the stack raw into the metatable at index 2 as its `__gc`.
void set_raw_gc(lua_State* L) {
  lua_pushliteral(L, "__gc");
  lua_insert(L, -2);
  lua_rawset(L, 2);
}

// setmetatable as Luau has it: tables have no finalizers. Lua marks a table for finalization
// only when a metatable with a raw `__gc` field is set on it, so the field is hidden for that
// moment; a finalizer would otherwise run with the budget hook off, or after the run at
// lua_close, with no watchdog left. Clearing and restoring a key the table holds allocates
// nothing, so nothing can raise in between.
int script_setmetatable(lua_State* L) {
  const int kind = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, kind == LUA_TNIL || kind == LUA_TTABLE, 2, "nil or table");
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL)
    native_error(L, "cannot change a protected metatable");
  lua_settop(L, 2);
  bool finalizer = false;
  if (kind == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    finalizer = lua_rawget(L, 2) != LUA_TNIL;  // 3: the field's value
  }
  if (finalizer) {
    lua_pushnil(L);
    set_raw_gc(L);
  }
  lua_pushvalue(L, 2);
  lua_setmetatable(L, 1);
  if (finalizer) {
    lua_pushvalue(L, 3);
    set_raw_gc(L);
  }
  lua_settop(L, 1);
  return 1;
}

// newproxy as Luau has it: an empty userdata, with an empty metatable of its own when asked.
// The metatable has no `__gc` when it is set, so the userdata never gets a finalizer.
int script_newproxy(lua_State* L) {
  const bool with_metatable = lua_toboolean(L, 1);
  lua_settop(L, 0);
  lua_newuserdatauv(L, 0, 0);
  if (with_metatable) {
    lua_newtable(L);
    lua_setmetatable(L, -2);
  }
  return 1;
}

int script_require(lua_State* L) {
  native_error(L, "require is not supported in this context");
}

// Compiles text only: a binary chunk is refused by the "t" mode.
int script_loadstring(lua_State* L) {
  std::size_t size = 0;
  const char* text = luaL_checklstring(L, 1, &size);
  const char* name = luaL_optstring(L, 2, "=(loadstring)");
  auto rewritten = rewrite_luau(std::string_view(text, size));
  if (luaL_loadbufferx(L, rewritten.data(), rewritten.size(), name, "t") != LUA_OK) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  // The chunk sees the script's globals.
  auto& impl = impl_of(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, impl.env);
  lua_setupvalue(L, -2, 1);
  return 1;
}

int readonly_newindex(lua_State* L) {
  native_error(L, kReadonly);
}

int proxy_len(lua_State* L) {
  lua_getmetatable(L, 1);
  lua_getfield(L, -1, "__index");
  lua_len(L, -1);
  return 1;
}

// The step of an iteration over a read-only table: `next` over the hidden table, its upvalue,
// so that the loop never holds the table itself.
int proxy_next(lua_State* L) {
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_replace(L, 1);
  if (lua_next(L, 1)) return 2;
  lua_pushnil(L);
  return 1;
}

int proxy_pairs(lua_State* L) {
  lua_getmetatable(L, 1);
  lua_getfield(L, -1, "__index");
  lua_pushcclosure(L, proxy_next, 1);
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

// Whether the value at the index is the read-only view of a table.
bool is_readonly_view(lua_State* L, int index) {
  if (!lua_getmetatable(L, index)) return false;
  lua_getfield(L, -1, "__newindex");
  const bool view = lua_tocfunction(L, -1) == readonly_newindex;
  lua_pop(L, 2);
  return view;
}

// rawset, which a read-only view refuses as its assignments do.
int script_rawset(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  if (is_readonly_view(L, 1)) native_error(L, kReadonly);
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 1;
}

// Replaces the table on top of the stack by a read-only view of it.
void make_readonly(lua_State* L) {
  lua_newtable(L);       // proxy
  lua_newtable(L);       // its metatable
  lua_pushvalue(L, -3);  // the table
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, readonly_newindex);
  lua_setfield(L, -2, "__newindex");
  lua_pushcfunction(L, proxy_len);
  lua_setfield(L, -2, "__len");
  lua_pushcfunction(L, proxy_pairs);
  lua_setfield(L, -2, "__pairs");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  lua_remove(L, -2);
}

// ---- bit32, as Luau has it: 32-bit unsigned results ----
std::uint32_t bit_arg(lua_State* L, int i) {
  const lua_Number n = luaL_checknumber(L, i);
  return static_cast<std::uint32_t>(
      static_cast<std::int64_t>(std::fmod(std::floor(n), 4294967296.0)));
}
int push_bits(lua_State* L, std::uint32_t v) {
  lua_pushnumber(L, static_cast<lua_Number>(v));
  return 1;
}
int bit_band(lua_State* L) {
  std::uint32_t v = ~0u;
  for (int i = 1, n = lua_gettop(L); i <= n; ++i) v &= bit_arg(L, i);
  return push_bits(L, v);
}
int bit_bor(lua_State* L) {
  std::uint32_t v = 0;
  for (int i = 1, n = lua_gettop(L); i <= n; ++i) v |= bit_arg(L, i);
  return push_bits(L, v);
}
int bit_bxor(lua_State* L) {
  std::uint32_t v = 0;
  for (int i = 1, n = lua_gettop(L); i <= n; ++i) v ^= bit_arg(L, i);
  return push_bits(L, v);
}
int bit_btest(lua_State* L) {
  std::uint32_t v = ~0u;
  for (int i = 1, n = lua_gettop(L); i <= n; ++i) v &= bit_arg(L, i);
  lua_pushboolean(L, v != 0);
  return 1;
}
int bit_bnot(lua_State* L) {
  return push_bits(L, ~bit_arg(L, 1));
}
int shift_count(lua_State* L) {
  return static_cast<int>(luaL_checkinteger(L, 2));
}
int bit_lshift(lua_State* L) {
  const int s = shift_count(L);
  return push_bits(L, s >= 32 || s <= -32 ? 0 : s >= 0 ? bit_arg(L, 1) << s : bit_arg(L, 1) >> -s);
}
int bit_rshift(lua_State* L) {
  const int s = shift_count(L);
  return push_bits(L, s >= 32 || s <= -32 ? 0 : s >= 0 ? bit_arg(L, 1) >> s : bit_arg(L, 1) << -s);
}
int bit_arshift(lua_State* L) {
  int s = shift_count(L);
  const auto v = static_cast<std::int32_t>(bit_arg(L, 1));
  if (s < 0) return push_bits(L, s <= -32 ? 0 : static_cast<std::uint32_t>(v) << -s);
  if (s > 31) s = 31;
  return push_bits(L, static_cast<std::uint32_t>(v >> s));
}
int bit_lrotate(lua_State* L) {
  const std::uint32_t v = bit_arg(L, 1);
  const int s = static_cast<int>(((luaL_checkinteger(L, 2) % 32) + 32) % 32);
  return push_bits(L, s == 0 ? v : (v << s) | (v >> (32 - s)));
}
int bit_rrotate(lua_State* L) {
  const std::uint32_t v = bit_arg(L, 1);
  const int s = static_cast<int>(((luaL_checkinteger(L, 2) % 32) + 32) % 32);
  return push_bits(L, s == 0 ? v : (v >> s) | (v << (32 - s)));
}
int bit_extract(lua_State* L) {
  const std::uint32_t v = bit_arg(L, 1);
  const auto field = luaL_checkinteger(L, 2);
  const auto width = luaL_optinteger(L, 3, 1);
  if (field < 0 || width <= 0 || field + width > 32)
    native_error(L, "bit32.extract: invalid range");
  const std::uint32_t mask = width == 32 ? ~0u : ((1u << width) - 1);
  return push_bits(L, (v >> field) & mask);
}
int bit_replace(lua_State* L) {
  const std::uint32_t v = bit_arg(L, 1);
  const std::uint32_t r = bit_arg(L, 2);
  const auto field = luaL_checkinteger(L, 3);
  const auto width = luaL_optinteger(L, 4, 1);
  if (field < 0 || width <= 0 || field + width > 32)
    native_error(L, "bit32.replace: invalid range");
  const std::uint32_t mask = width == 32 ? ~0u : ((1u << width) - 1);
  return push_bits(L, (v & ~(mask << field)) | ((r & mask) << field));
}
int bit_countlz(lua_State* L) {
  const std::uint32_t v = bit_arg(L, 1);
  return push_bits(L, v == 0 ? 32 : static_cast<std::uint32_t>(__builtin_clz(v)));
}
int bit_countrz(lua_State* L) {
  const std::uint32_t v = bit_arg(L, 1);
  return push_bits(L, v == 0 ? 32 : static_cast<std::uint32_t>(__builtin_ctz(v)));
}
int bit_byteswap(lua_State* L) {
  return push_bits(L, __builtin_bswap32(bit_arg(L, 1)));
}

const luaL_Reg kBit32[] = {
    {"band", bit_band},       {"bor", bit_bor},         {"bxor", bit_bxor},
    {"btest", bit_btest},     {"bnot", bit_bnot},       {"lshift", bit_lshift},
    {"rshift", bit_rshift},   {"arshift", bit_arshift}, {"lrotate", bit_lrotate},
    {"rrotate", bit_rrotate}, {"extract", bit_extract}, {"replace", bit_replace},
    {"countlz", bit_countlz}, {"countrz", bit_countrz}, {"byteswap", bit_byteswap},
    {nullptr, nullptr}};

// The Luau additions to the libraries, written in the language itself.
constexpr const char* kLuauLibrary = R"lua(
local table, string, math = table, string, math
function table.create(n, v) local t = {} for i = 1, n do t[i] = v end return t end
function table.find(t, v, init)
  for i = init or 1, #t do if t[i] == v then return i end end
  return nil
end
function table.clear(t) for k in next, t do t[k] = nil end end
function table.clone(t) local c = {} for k, v in next, t do c[k] = v end return setmetatable(c, getmetatable(t)) end
local concat = table.concat
-- Numbers joined as Luau writes them (5, not 5.0).
function table.concat(t, sep, i, j)
  local parts = {}
  for k = i or 1, j or #t do
    local v = t[k]
    if type(v) == "number" then v = tostring(v) end
    parts[#parts + 1] = v
  end
  return concat(parts, sep)
end
function table.getn(t) return #t end
function table.maxn(t)
  local n = 0
  for k in next, t do if type(k) == "number" and k > n then n = k end end
  return n
end
function table.foreach(t, f)
  for k, v in next, t do local r = f(k, v) if r ~= nil then return r end end
end
function table.foreachi(t, f)
  for i = 1, #t do local r = f(i, t[i]) if r ~= nil then return r end end
end
-- The base functions Luau keeps beside the libraries.
unpack = table.unpack
function gcinfo() return math.floor(collectgarbage("count")) end
function table.freeze(t) return t end
function table.isfrozen(t) return false end
function string.split(s, sep)
  sep = sep or ","
  local out, start = {}, 1
  if sep == "" then for i = 1, #s do out[i] = s:sub(i, i) end return out end
  while true do
    local i, j = s:find(sep, start, true)
    if not i then out[#out + 1] = s:sub(start) return out end
    out[#out + 1] = s:sub(start, i - 1)
    start = j + 1
  end
end
function math.clamp(v, lo, hi) if v < lo then return lo elseif v > hi then return hi end return v end
function math.sign(v) if v > 0 then return 1 elseif v < 0 then return -1 end return 0 end
function math.round(v) if v >= 0 then return math.floor(v + 0.5) end return math.ceil(v - 0.5) end
function math.noise(x, y, z) return 0 end
)lua";

void open_library(lua_State* L, const char* name, lua_CFunction open) {
  luaL_requiref(L, name, open, 1);
  lua_pop(L, 1);
}

bool run_protected(lua_State* L, const char* text, const char* name, std::string& error) {
  if (luaL_loadbufferx(L, text, std::strlen(text), name, "t") != LUA_OK ||
      lua_pcall(L, 0, 1, 0) != LUA_OK) {
    error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "environment failed";
    lua_pop(L, 1);
    return false;
  }
  return true;
}

}  // namespace

std::string to_string(const VmError& error) {
  switch (error.which) {
    case VmError::Case::OutOfMemory:
      return kMemoryText;
    case VmError::Case::TimeBudget:
    case VmError::Case::Stopped:
      return fatal_text(error.which);
    case VmError::Case::Raised:
      return error.text;
    case VmError::Case::NotText:
      return "error object is a " + error.text + " value";
  }
  return {};
}

Vm::Vm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Vm::~Vm() = default;

std::expected<std::unique_ptr<Vm>, VmError> Vm::create(
    std::shared_ptr<const std::atomic<bool>> stop) {
  auto impl = std::make_unique<Impl>();
  impl->stop = std::move(stop);
  lua_State* L = lua_newstate(counting_alloc, impl.get());
  if (!L) return std::unexpected(VmError{VmError::Case::OutOfMemory, {}});
  impl->L = L;
  *static_cast<Impl**>(lua_getextraspace(L)) = impl.get();
  impl->watchdog = std::thread([raw = impl.get()] { raw->watch(); });

  open_library(L, LUA_GNAME, luaopen_base);
  open_library(L, LUA_TABLIBNAME, luaopen_table);
  open_library(L, LUA_STRLIBNAME, luaopen_string);
  open_library(L, LUA_UTF8LIBNAME, luaopen_utf8);
  open_library(L, LUA_MATHLIBNAME, luaopen_math);
  luaL_newlib(L, kBit32);
  lua_setglobal(L, "bit32");
  for (const char* name : {"dofile", "loadfile", "load", "warn"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_getglobal(L, "string");
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");
  lua_getfield(L, -1, "format");
  lua_pushcclosure(L, script_format, 1);
  lua_setfield(L, -2, "format");
  bound_pattern_functions(L, check_budget);
  lua_pop(L, 1);
  bound_library_loops(L, check_budget);
  lua_pushcfunction(L, script_print);
  lua_setglobal(L, "print");
  lua_pushcfunction(L, script_tostring);
  lua_setglobal(L, "tostring");
  lua_pushcfunction(L, script_typeof);
  lua_setglobal(L, "typeof");
  lua_pushcfunction(L, script_concat_text);
  lua_setglobal(L, "__concat_text");
  lua_pushcfunction(L, script_pcall);
  lua_setglobal(L, "pcall");
  lua_pushcfunction(L, script_collectgarbage);
  lua_setglobal(L, "collectgarbage");
  lua_pushcfunction(L, script_require);
  lua_setglobal(L, "require");
  lua_pushcfunction(L, script_setmetatable);
  lua_setglobal(L, "setmetatable");
  lua_pushcfunction(L, script_rawset);
  lua_setglobal(L, "rawset");
  lua_pushcfunction(L, script_newproxy);
  lua_setglobal(L, "newproxy");
  lua_pushcfunction(L, script_loadstring);
  lua_setglobal(L, "loadstring");
  lua_pushstring(L, "Luau 0.740");
  lua_setglobal(L, "_VERSION");

  std::string failed;
  // xpcall over the guarded pcall; the Luau library additions.
  if (!run_protected(L,
                     "xpcall = function(f, h, ...) local r = table.pack(pcall(f, ...)) "
                     "if r[1] then return table.unpack(r, 1, r.n) end return false, h(r[2]) end "
                     "__iter = function(t, ...) if type(t) == 'function' then return t, ... end "
                     "return pairs(t) end",
                     "=env", failed) ||
      !run_protected(L, kLuauLibrary, "=env", failed))
    return std::unexpected(VmError{VmError::Case::Raised, std::move(failed)});
  lua_pop(L, 2);
  if (!run_protected(L, kPrelude, "=ui", failed))
    return std::unexpected(VmError{VmError::Case::Raised, std::move(failed)});
  lua_setglobal(L, "ui");
  lua_getglobal(L, "math");
  lua_getfield(L, -1, "randomseed");
  impl->randomseed = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pop(L, 1);

  // The sandbox: every library table, `ui`, the string metatable and the global table become
  // read-only views; the script's globals live in a table of their own over them.
  for (const char* name : {"string", "table", "math", "utf8", "bit32", "ui"}) {
    lua_getglobal(L, name);
    make_readonly(L);
    lua_setglobal(L, name);
  }
  lua_pushliteral(L, "");
  lua_getmetatable(L, -1);
  lua_getglobal(L, "string");
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, -1);
  make_readonly(L);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 2);
  lua_pushglobaltable(L);
  make_readonly(L);  // the frozen globals
  lua_pushvalue(L, -1);
  lua_setglobal(L, "_G");  // _G names the frozen globals
  lua_newtable(L);         // the script's globals
  lua_newtable(L);
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  impl->env = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pop(L, 1);
  return std::unique_ptr<Vm>(new Vm(std::move(impl)));
}

void Vm::seed_random(std::uint64_t seed) {
  lua_State* L = impl_->L;
  lua_rawgeti(L, LUA_REGISTRYINDEX, impl_->randomseed);
  lua_pushinteger(L, static_cast<lua_Integer>(seed & 0x7FFFFFFF));
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
}

namespace {

// The error of a failed call, popped from the stack.
VmError error_of(Vm::Impl& impl, int status) {
  lua_State* L = impl.L;
  VmError error;
  if (impl.fatal) {
    error.which = *impl.fatal;
  } else if (status == LUA_ERRMEM || impl.over_memory) {
    error.which = VmError::Case::OutOfMemory;
  } else if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER) {
    error = VmError{VmError::Case::NotText, luaL_typename(L, -1)};
  } else {
    error.text = value_text(L, -1);
  }
  lua_pop(L, 1);
  return error;
}

// The ending that stopped this VM for good.
std::unexpected<VmError> fatal_error(const Vm::Impl& impl) {
  return std::unexpected(VmError{*impl.fatal, {}});
}

// Runs the function on top of the stack with `args` arguments under the budget.
std::expected<Ref, VmError> run_budgeted(Vm::Impl& impl, int args,
                                         std::chrono::steady_clock::duration budget) {
  lua_State* L = impl.L;
  impl.over_memory = false;
  {
    std::lock_guard lock(impl.mutex);
    impl.deadline = std::chrono::steady_clock::now() + budget;
    ++impl.call;
  }
  impl.wake.notify_one();
  const int status = lua_pcall(L, args, 1, 0);
  {
    std::lock_guard lock(impl.mutex);
    impl.deadline.reset();
    ++impl.call;
    if (!impl.fatal) lua_sethook(L, nullptr, 0, 0);
  }
  impl.wake.notify_one();
  impl.headroom = 0;
  if (status != LUA_OK) return std::unexpected(error_of(impl, status));
  return luaL_ref(L, LUA_REGISTRYINDEX);
}

}  // namespace

std::expected<Ref, VmError> Vm::run_chunk(std::string_view text,
                                          std::chrono::steady_clock::duration budget) {
  lua_State* L = impl_->L;
  if (impl_->fatal) return fatal_error(*impl_);
  // Compile time counts against the top level's budget.
  const auto started = std::chrono::steady_clock::now();
  auto source = rewrite_luau(text);
  if (auto status = luaL_loadbufferx(L, source.data(), source.size(), "=visual", "t");
      status != LUA_OK)
    return std::unexpected(error_of(*impl_, status));
  lua_rawgeti(L, LUA_REGISTRYINDEX, impl_->env);
  lua_setupvalue(L, -2, 1);
  return run_budgeted(*impl_, 0, budget - (std::chrono::steady_clock::now() - started));
}

std::expected<Ref, VmError> Vm::call(Ref fn, const Arg& arg,
                                     std::chrono::steady_clock::duration budget) {
  lua_State* L = impl_->L;
  if (impl_->fatal) return fatal_error(*impl_);
  lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
  int args = 1;
  switch (arg.kind) {
    case Arg::Kind::None:
      args = 0;
      break;
    case Arg::Kind::Text:
      lua_pushlstring(L, arg.text.data(), arg.text.size());
      break;
    case Arg::Kind::Boolean:
      lua_pushboolean(L, arg.boolean);
      break;
    case Arg::Kind::Number:
      // Whole numbers as integers, so that they print and concatenate without a fraction.
      if (arg.number == std::floor(arg.number) && std::fabs(arg.number) < 9.0e15)
        lua_pushinteger(L, static_cast<lua_Integer>(arg.number));
      else
        lua_pushnumber(L, arg.number);
      break;
  }
  return run_budgeted(*impl_, args, budget);
}

std::expected<Ref, VmError> Vm::call_pushed(Ref fn, const std::function<int(void*)>& push,
                                            std::chrono::steady_clock::duration budget) {
  lua_State* L = impl_->L;
  if (impl_->fatal) return fatal_error(*impl_);
  lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
  const int args = push(L);
  return run_budgeted(*impl_, args, budget);
}

namespace {
int index_table(lua_State* L) {
  lua_gettable(L, 1);
  return 1;
}
}  // namespace

std::expected<void, VmError> Vm::push_index(int table, const char* key,
                                            std::chrono::steady_clock::duration budget) {
  lua_State* L = impl_->L;
  if (impl_->fatal) return fatal_error(*impl_);
  table = lua_absindex(L, table);
  // A read outside a script call keeps its headroom past this one.
  const auto headroom = impl_->headroom;
  lua_pushcfunction(L, index_table);
  lua_pushvalue(L, table);
  lua_pushstring(L, key);
  auto got = run_budgeted(*impl_, 2, budget);
  impl_->headroom = headroom;
  if (!got) return std::unexpected(got.error());
  lua_rawgeti(L, LUA_REGISTRYINDEX, *got);
  luaL_unref(L, LUA_REGISTRYINDEX, *got);
  return {};
}

namespace {
int return_upvalue(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  return 1;
}
}  // namespace

Ref Vm::constant_function(Ref value) {
  lua_rawgeti(impl_->L, LUA_REGISTRYINDEX, value);
  lua_pushcclosure(impl_->L, return_upvalue, 1);
  return luaL_ref(impl_->L, LUA_REGISTRYINDEX);
}

void Vm::release(Ref ref) {
  luaL_unref(impl_->L, LUA_REGISTRYINDEX, ref);
}

std::string Vm::type_of(Ref ref) {
  lua_rawgeti(impl_->L, LUA_REGISTRYINDEX, ref);
  std::string out = luaL_typename(impl_->L, -1);
  if (lua_isinteger(impl_->L, -1)) out = "number";
  lua_pop(impl_->L, 1);
  return out;
}

std::size_t Vm::peak_memory() const {
  return impl_->peak;
}

const std::vector<std::string>& Vm::printed() const {
  return impl_->printed;
}
void* Vm::state() const {
  return impl_->L;
}

void allow_native_headroom(void* state) {
  impl_of(static_cast<lua_State*>(state)).headroom = kNativeHeadroom;
}

Vm::Headroom::Headroom(Vm& vm) : vm_(vm) {
  vm_.impl_->headroom = kNativeHeadroom;
}
Vm::Headroom::~Headroom() {
  vm_.impl_->headroom = 0;
}

}  // namespace rovedizi::visual::script
