#pragma once

// Whether a process id names a process that is still running, for tests that check what a
// child or its descendants became.

#include <sys/types.h>

#include <fstream>
#include <ios>
#include <iterator>
#include <string>

namespace rovedizi::process::testing {

// True while `pid` exists and is not a zombie (its /proc stat state is not 'Z').
inline bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return false;  // reaped between the open and the read ("No such process")
  }
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace rovedizi::process::testing
