/*
 * Exposes native drawing records to Lua as userdata and runs a draw function against one of them.
 * Registration builds a metatable whose __index closure serves fields through getters and hands
 * out prebuilt method closures. Method calls go through one wrapper that checks self, guards
 * against re-entry and turns a returned failure into a Lua error. A draw call pushes a handle over
 * the record, runs the script, then swaps the handle's metatable for the destructed one.
 * Registration must come before an object is pushed, because the metatable is looked up by name.
 */
#include "visual/script/binding.h"

#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "visual/script/values.h"
#include "visual/script/vm.h"

namespace rovedizi::visual::script {

namespace {

constexpr const char* kDestructed = "rovedizi.destructed";
constexpr const char* kCallbackDestructed =
    "a destructed callback or destructed userdata method was called";

// The memory block of the userdata. It points at a record it does not own, so the record has to
// outlive the handle's live phase.
struct Handle {
  NativeType type;
  void* record;  // null once destructed
  // Set while a native method runs on this object, so that a script callback started by the method
  // can neither read fields nor call another method on it.
  bool busy;
};

const char* metatable_key(NativeType type) {
  return type == NativeType::Graphics ? "rovedizi.Graphics" : "rovedizi.Scene";
}

// The message is copied into a Lua string before lua_error jumps away, so callers pass plain
// character data. The abort is not reached; it satisfies noreturn, since lua_error is declared as
// returning int.
[[noreturn]] void raise_text(lua_State* L, const char* text, std::size_t size, bool where) {
  if (where) push_script_where(L);
  lua_pushlstring(L, text, size);
  if (where) lua_concat(L, 2);
  lua_error(L);
  std::abort();
}

int destructed_call(lua_State* L) {
  raise_text(L, kCallbackDestructed, std::strlen(kCallbackDestructed), true);
}

// The self check of a member: a live object of the member's type.
std::optional<std::string> self_error(lua_State* L, NativeType type, const char* member) {
  const std::string full = std::string(type_name(type)) + "." + member;
  auto bad = [&](const std::string& cause) {
    return "bad argument `self` to `" + full + "`: " + cause;
  };
  if (lua_gettop(L) == 0) return bad(conversion_text("missing argument", "userdata"));
  if (lua_type(L, 1) != LUA_TUSERDATA)
    return bad(conversion_text(type_word(L, 1), "userdata",
                               std::string("expected userdata of type '") + type_name(type) + "'"));
  // From here the object's own metatable stays on the stack while the two registered ones are
  // compared with it in turn; the final pop of two removes it together with the second.
  if (!lua_getmetatable(L, 1)) return bad("userdata is not expected type");
  luaL_getmetatable(L, metatable_key(type));
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 1);
  luaL_getmetatable(L, kDestructed);
  const bool destructed = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  // Tested before the type mismatch, because a destructed object no longer carries its type's
  // metatable and would otherwise get the less precise message.
  if (destructed) return bad("userdata has been destructed");
  if (!same) return bad("userdata is not expected type");
  return std::nullopt;
}

// upvalue 1: the type; upvalue 2: the member as light userdata; upvalue 3: the closure's own
// running flag (a userdata holding a bool).
int call_method(lua_State* L) {
  const auto type = static_cast<NativeType>(lua_tointeger(L, lua_upvalueindex(1)));
  const auto* member = static_cast<const NativeMember*>(lua_touserdata(L, lua_upvalueindex(2)));
  auto* running = static_cast<bool*>(lua_touserdata(L, lua_upvalueindex(3)));
  // A method called again from inside itself (a callback it runs) is refused before anything
  // else is looked at.
  if (*running) {
    static constexpr char kRecursive[] = "mutable callback called recursively";
    raise_text(L, kRecursive, sizeof kRecursive - 1, true);
  }
  // This flag outlives the inner block on purpose: closing the block destroys the error's string
  // before lua_error jumps, and a jump past that destructor would be undefined behaviour.
  bool failed = false;
  {
    std::optional<MethodFailure> error = self_error(L, type, member->name);
    Handle* handle = nullptr;
    if (!error) {
      handle = static_cast<Handle*>(lua_touserdata(L, 1));
      // The running flag belongs to one closure, this one to the object: line calling itself is
      // stopped above, while a different method on the same object is stopped here.
      if (handle->busy) error = MethodFailure("error mutably borrowing userdata");
    }
    if (!error) {
      handle->busy = true;
      *running = true;
      error = member->method(L, handle->record);
      *running = false;
      handle->busy = false;
    }
    if (error) {
      allow_native_headroom(L);
      failed = true;
      if (!error->located) push_script_where(L);
      lua_pushlstring(L, error->text.data(), error->text.size());
      if (!error->located) lua_concat(L, 2);
    }
  }
  if (failed) return lua_error(L);
  return 0;  // the drawing methods return nothing
}

// upvalue 1: the type; upvalue 2: the member list; upvalue 3: its length; upvalue 4: the
// table of method closures.
int index_object(lua_State* L) {
  const auto type = static_cast<NativeType>(lua_tointeger(L, lua_upvalueindex(1)));
  const auto* members = static_cast<const NativeMember*>(lua_touserdata(L, lua_upvalueindex(2)));
  const auto count = static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(3)));
  // Numeric keys must be turned away first, as lua_tostring would accept a number and convert the
  // stack slot to a string in place.
  if (lua_type(L, 2) != LUA_TSTRING) {
    lua_pushnil(L);
    return 1;
  }
  const char* key = lua_tostring(L, 2);
  for (std::size_t i = 0; i < count; ++i) {
    // Entries without a getter are methods; they are skipped here and found in the closure table
    // below, where an unknown name yields nil.
    if (members[i].getter && std::strcmp(members[i].name, key) == 0) {
      auto* handle = static_cast<Handle*>(lua_touserdata(L, 1));
      if (handle->busy) {
        static constexpr char kBorrow[] = "error borrowing userdata";
        raise_text(L, kBorrow, sizeof kBorrow - 1, true);
      }
      members[i].getter(L, handle->record);
      return 1;
    }
  }
  (void)type;
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(4));
  return 1;
}

// luaL_newmetatable pushes the table whether it was just created or already existed, so the single
// pop at the end balances both cases.
void make_destructed_metatable(lua_State* L) {
  if (luaL_newmetatable(L, kDestructed)) {
    for (const char* name :
         {"__add", "__sub", "__mul", "__div", "__mod", "__pow", "__unm", "__idiv", "__len",
          "__index", "__newindex", "__call", "__tostring", "__iter"}) {
      lua_pushcfunction(L, destructed_call);
      lua_setfield(L, -2, name);
    }
    // A false __metatable makes the script's getmetatable return false and setmetatable raise an
    // error, which keeps scripts from replacing the metatable that way.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pushnil(L);
    lua_setfield(L, -2, "__name");
  }
  lua_pop(L, 1);
}

}  // namespace

std::string conversion_text(std::string_view from, std::string_view to, std::string_view detail) {
  std::string text = "error converting Lua " + std::string(from) + " to " + std::string(to);
  if (!detail.empty()) text += " (" + std::string(detail) + ")";
  return text;
}

void register_native_type(lua_State* L, NativeType type, const NativeMember* members,
                          std::size_t count) {
  make_destructed_metatable(L);
  // A repeated registration keeps the first metatable with its closures. They hold raw pointers
  // into the member array, so that array must live as long as the state.
  if (!luaL_newmetatable(L, metatable_key(type))) {
    lua_pop(L, 1);
    return;
  }
  // The registry key is ours alone: the VM's own messages and tostring call the object a
  // userdata, as the script's type() does.
  lua_pushnil(L);
  lua_setfield(L, -2, "__name");
  // The push order of type, list, count and method table is the upvalue order 1 to 4 that
  // index_object reads.
  lua_pushinteger(L, static_cast<lua_Integer>(type));
  lua_pushlightuserdata(L, const_cast<NativeMember*>(members));
  lua_pushinteger(L, static_cast<lua_Integer>(count));
  lua_newtable(L);
  for (std::size_t i = 0; i < count; ++i) {
    if (!members[i].method) continue;
    // The closure is built once per state and shared by the type's objects, so its running flag is
    // shared by them too.
    lua_pushinteger(L, static_cast<lua_Integer>(type));
    lua_pushlightuserdata(L, const_cast<NativeMember*>(&members[i]));
    *static_cast<bool*>(lua_newuserdatauv(L, sizeof(bool), 0)) = false;
    lua_pushcclosure(L, call_method, 3);
    lua_setfield(L, -2, members[i].name);
  }
  lua_pushcclosure(L, index_object, 4);
  lua_setfield(L, -2, "__index");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
}

void push_native_object(lua_State* L, NativeType type, void* record) {
  auto* handle = static_cast<Handle*>(lua_newuserdatauv(L, sizeof(Handle), 0));
  handle->type = type;
  handle->record = record;
  handle->busy = false;
  luaL_setmetatable(L, metatable_key(type));
}

void destruct_native_object(lua_State* L, int index) {
  // Pushing the metatable below would shift a negative index: -1 would then name the metatable
  // instead of the object.
  index = lua_absindex(L, index);
  auto* handle = static_cast<Handle*>(lua_touserdata(L, index));
  if (!handle) return;
  handle->record = nullptr;
  luaL_getmetatable(L, kDestructed);
  lua_setmetatable(L, index);
}

std::expected<void, VmError> call_with_object(Vm& vm, Ref fn, NativeType type, void* record,
                                              std::initializer_list<double> numbers,
                                              std::chrono::steady_clock::duration budget) {
  auto* L = static_cast<lua_State*>(vm.state());
  push_native_object(L, type, record);
  // The registry reference keeps the object from being collected during the call, even if the
  // script drops it, and lets it be found again afterwards.
  const Ref object = luaL_ref(L, LUA_REGISTRYINDEX);
  auto called = vm.call_pushed(
      fn,
      [&](void* state) {
        auto* S = static_cast<lua_State*>(state);
        lua_rawgeti(S, LUA_REGISTRYINDEX, object);
        for (double n : numbers) lua_pushnumber(S, n);
        return static_cast<int>(numbers.size()) + 1;
      },
      budget);
  // Done before the result is examined, so a failed call also detaches the record, which the
  // caller may destroy as soon as this returns.
  lua_rawgeti(L, LUA_REGISTRYINDEX, object);
  destruct_native_object(L, -1);
  lua_pop(L, 1);
  vm.release(object);
  if (!called) return std::unexpected(called.error());
  vm.release(*called);
  return {};
}

void ArgReader::fail(int position, const std::string& cause) {
  if (error_) return;
  error_ = "bad argument #" + std::to_string(position) + " to `" + function_ + "`: " + cause;
}

// After a first failure the reads return 0 without looking at the stack, so a method can read its
// arguments in a row and test failed() once.
double ArgReader::number64(int position) {
  if (error_) return 0;
  if (auto value = to_number(L_, position)) return *value;
  const std::string from = position > lua_gettop(L_) ? "nil" : type_word(L_, position);
  fail(position, conversion_text(from, "number", "expected number or string coercible to number"));
  return 0;
}

float ArgReader::number(int position) {
  return static_cast<float>(number64(position));
}

int ArgReader::optional_table(int position) {
  // 0 is not a valid stack index, so it can stand for an absent table; push_field answers it with
  // nil.
  if (error_ || position > lua_gettop(L_) || lua_isnil(L_, position)) return 0;
  if (lua_istable(L_, position)) return lua_absindex(L_, position);
  fail(position, conversion_text(type_word(L_, position), "table"));
  return 0;
}

int ArgReader::table(int position) {
  if (error_) return 0;
  if (position <= lua_gettop(L_) && lua_istable(L_, position)) return lua_absindex(L_, position);
  fail(position,
       conversion_text(position > lua_gettop(L_) ? "nil" : type_word(L_, position), "table"));
  return 0;
}

// Pushes exactly one value in both branches, so callers pop one unconditionally. The table index
// must be absolute, because the name is pushed before the lookup.
int push_field(lua_State* L, int table, const char* name) {
  if (table == 0) {
    lua_pushnil(L);
    return LUA_TNIL;
  }
  lua_pushstring(L, name);
  return lua_rawget(L, table);
}

// An absent field leaves `out` as it was, so a caller reusing one variable resets it in between.
// The message is built before the pop, while the value is still at -1.
std::optional<std::string> number_field(lua_State* L, int table, const char* name,
                                        std::optional<double>& out) {
  std::optional<std::string> failed;
  if (push_field(L, table, name) != LUA_TNIL) {
    if (auto value = to_number(L, -1))
      out = *value;
    else
      failed = conversion_message("number", L, -1);
  }
  lua_pop(L, 1);
  return failed;
}

}  // namespace rovedizi::visual::script
