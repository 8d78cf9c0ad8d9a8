#pragma once

// The binding of the native drawing objects (`Graphics` of a canvas draw, `Scene` of a scene
// draw) to scripts: userdata whose read-only fields and methods dispatch to a native record
// that lives for one draw call. After the call the object is destructed: every use through its
// metatable fails, and methods fetched earlier fail their self check.
//
// Lua raises errors with longjmp: native method bodies report failures as values, and the
// raising wrapper has no live C++ objects when it raises.

#include <chrono>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "visual/script/vm.h"

struct lua_State;

namespace rovedizi::visual::script {

enum class NativeType { Graphics = 1, Scene = 2 };

constexpr const char* type_name(NativeType type) {
  return type == NativeType::Graphics ? "Graphics" : "Scene";
}

// Why a method failed: its own text, which is raised with the calling script line
// ("visual:N: ") put in front, or the error of a script function the method called, which names
// its own line already and is raised as it is.
struct MethodFailure {
  MethodFailure(std::string own_text) : text(std::move(own_text)) {}
  static MethodFailure from_script(std::string raised) {
    MethodFailure failure(std::move(raised));
    failure.located = true;
    return failure;
  }

  std::string text;
  bool located = false;
};

// A field getter pushes one value; a method returns nothing to the script, or its failure.
using Getter = void (*)(lua_State* L, void* record);
using Method = std::optional<MethodFailure> (*)(lua_State* L, void* record);

struct NativeMember {
  const char* name;
  Getter getter;  // fields
  Method method;  // methods
};

// Makes the type's metatable once per state (members in registration order).
void register_native_type(lua_State* L, NativeType type, const NativeMember* members,
                          std::size_t count);
// Pushes a new object of the type holding `record` (not owned).
void push_native_object(lua_State* L, NativeType type, void* record);
// Ends the object at `index`: its record is detached and it takes the destructed metatable.
void destruct_native_object(lua_State* L, int index);

// Calls the draw function `fn` with a fresh object of `type` over `record`, then `numbers`, under
// `budget`; the object is destructed after the call whatever it did.
std::expected<void, VmError> call_with_object(Vm& vm, Ref fn, NativeType type, void* record,
                                              std::initializer_list<double> numbers,
                                              std::chrono::steady_clock::duration budget);

// Reads method arguments (self is argument 1); keeps the first failure as a bad-argument text.
class ArgReader {
 public:
  ArgReader(lua_State* L, std::string_view function) : L_(L), function_(function) {}

  float number(int position);
  double number64(int position);
  // An optional table argument: its absolute index, 0 when absent (nil or past the end).
  int optional_table(int position);
  // A required table argument.
  int table(int position);

  bool failed() const { return error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }
  void fail(int position, const std::string& cause);

 private:
  lua_State* L_;
  std::string function_;
  std::optional<std::string> error_;
};

// "error converting Lua <from> to <to>" with the optional detail in parentheses.
std::string conversion_text(std::string_view from, std::string_view to,
                            std::string_view detail = {});

// The style table's raw field pushed; its type.
int push_field(lua_State* L, int table, const char* name);
// An optional number field of a table (numbers and numeric strings); its conversion message.
std::optional<std::string> number_field(lua_State* L, int table, const char* name,
                                        std::optional<double>& out);

}  // namespace rovedizi::visual::script
