#pragma once

// Stack traces of the calling thread, for panic reports and boxed errors.

#include <string>
#include <vector>

namespace rovedizi::engine {

// The return addresses of the calling thread's frames, innermost first. Cheap: nothing is
// resolved to names until `format_backtrace`.
struct Backtrace {
  std::vector<void*> frames;
};

Backtrace capture_backtrace();

// One line per frame: its index and what the dynamic linker knows of it (object, symbol, offset).
std::string format_backtrace(const Backtrace& trace);

}  // namespace rovedizi::engine
