#pragma once

// The script VM of a visual's dry run: one sandboxed state with a 64 MiB memory budget, a
// time budget read by an instruction-count hook, a stop flag reached by that same hook, and
// print collected for the agent. The string library's pattern functions check the same budget
// and stop flag as they match (pattern.h), and so do the library loops over a count the script
// chooses (library_loops.h). Scripts are compiled from text only, never from
// bytecode.
//
// Single-threaded: one VM lives on one thread from start to end. The stop flag may be set from
// any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::visual::script {

inline constexpr std::size_t kMemoryLimit = 64u << 20;
inline constexpr std::size_t kPrintedLines = 200;
// The longest printed line kept, in bytes of UTF-8; the rest of a longer line is dropped.
inline constexpr std::size_t kPrintedLineBytes = 8u << 10;
inline constexpr std::size_t kNativeHeadroom = 8u << 20;
inline constexpr const char* kTimeBudgetText =
    "the script ran past its time budget (an endless loop, or too much work per render; "
    "precompute data at the top level)";
inline constexpr const char* kMemoryText = "the script used more than 64 MB";
inline constexpr const char* kStoppedText = "the check was stopped";

// Why a script call failed: one of the VM's own endings, or the error value the script raised,
// kept as the VM reads it.
struct VmError {
  enum class Case : std::uint8_t {
    OutOfMemory,  // the memory budget
    TimeBudget,   // the call's time budget ran out
    Stopped,      // the stop flag was set
    Raised,       // a string or number error value: `text` is its text
    NotText,      // another error value: `text` is its type word
  };
  Case which = Case::Raised;
  std::string text = {};
};

std::string to_string(const VmError& error);

// A reference to a value kept in the VM's registry.
using Ref = int;

class Vm {
 public:
  // A fresh state with the visual environment and the `ui` prelude; the stop flag ends any
  // script call at its next clock read.
  static std::expected<std::unique_ptr<Vm>, VmError> create(
      std::shared_ptr<const std::atomic<bool>> stop);
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Reseeds `math.random` with the low 31 bits of `seed`.
  void seed_random(std::uint64_t seed);
  // Compiles and runs the script text as the chunk "visual" under `budget`; its first return
  // value, kept as a reference (nil when it returned nothing).
  std::expected<Ref, VmError> run_chunk(std::string_view text,
                                        std::chrono::steady_clock::duration budget);
  // Calls the function held by `fn` with at most one argument under `budget`; its first
  // return value.
  struct Arg {
    enum class Kind { None, Text, Boolean, Number } kind = Kind::None;
    std::string text;
    bool boolean = false;
    double number = 0;
  };
  std::expected<Ref, VmError> call(Ref fn, const Arg& arg,
                                   std::chrono::steady_clock::duration budget);
  // Calls the function held by `fn` with the arguments that `push` pushes onto the raw state
  // (it returns their count) under `budget`; its first return value.
  std::expected<Ref, VmError> call_pushed(Ref fn, const std::function<int(void*)>& push,
                                          std::chrono::steady_clock::duration budget);
  // Pushes t[key] for the table at stack index `table`, read through its metatable: an
  // __index function runs as script code under `budget`. Its error, with nothing pushed.
  std::expected<void, VmError> push_index(int table, const char* key,
                                          std::chrono::steady_clock::duration budget);
  // A function that returns the value held by `value` on every call.
  Ref constant_function(Ref value);
  void release(Ref ref);

  // The type word of a kept value ("nil", "function", "table", "string", ...).
  std::string type_of(Ref ref);
  const std::vector<std::string>& printed() const;
  // The most the state has held at once, in bytes.
  std::size_t peak_memory() const;

  // The raw Lua state, for the view reader and the drawing objects.
  void* state() const;

  // While alive, native code may allocate a little past the memory budget: reads outside a
  // protected call must not run out of memory halfway.
  class Headroom {
   public:
    explicit Headroom(Vm& vm);
    ~Headroom();
    Headroom(const Headroom&) = delete;
    Headroom& operator=(const Headroom&) = delete;

   private:
    Vm& vm_;
  };

  struct Impl;

 private:
  explicit Vm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Lets native code on `state` (a raw state of a Vm) allocate past the budget until the current
// protected call returns: a native function's error text must be pushable at the limit.
void allow_native_headroom(void* state);

}  // namespace rovedizi::visual::script
