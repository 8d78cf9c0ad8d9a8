#pragma once

// Whether a process id names a process that is still running, for tests that check what a
// child or its descendants became.

#include <sys/types.h>

#include <string>

#include "process/proc_stat.h"
#include "util/read_file.h"

namespace rovedizi::process::testing {

// True while `pid` exists and is not a zombie (its /proc stat state is not 'Z').
inline bool process_running(pid_t pid) {
  auto text = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;  // gone, or reaped between the open and the read
  auto stat = parse_proc_stat(*text);
  return stat && stat->state != 'Z';
}

}  // namespace rovedizi::process::testing
