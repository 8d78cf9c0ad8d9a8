/*
 * Captures raw return addresses into a vector and turns them into text in a separate, later step.
 */
#include "engine/error/backtrace.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace rovedizi::engine {

Backtrace capture_backtrace() {
  constexpr int kMaxFrames = 64;
  Backtrace trace;
  // backtrace() writes into existing elements, so the vector is sized first and then cut to the
  // count returned. Frames beyond 64 are dropped.
  trace.frames.resize(kMaxFrames);
  const int count = ::backtrace(trace.frames.data(), kMaxFrames);
  trace.frames.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return trace;
}

std::string format_backtrace(const Backtrace& trace) {
  if (trace.frames.empty()) return "<no frames captured>";
  // The array and its strings are one malloc block, freed once. If it is null, each frame prints
  // as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      ::backtrace_symbols(trace.frames.data(), static_cast<int>(trace.frames.size())), &std::free);
  std::string out;
  for (std::size_t i = 0; i < trace.frames.size(); ++i) {
    out += std::to_string(i);
    out += ": ";
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace rovedizi::engine
