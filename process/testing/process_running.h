#pragma once

// Whether a process id names a process that is still running, for tests that check what a
// child or its descendants became.

#include <sys/types.h>

#include <string>

#include "process/proc_stat.h"

namespace rovedizi::process::testing {

// True while `pid` exists and is not a zombie (its /proc stat state is not 'Z').
inline bool process_running(pid_t pid) {
  auto stat = read_proc_stat(pid);  // none once gone, or reaped between the open and the read
  return stat && stat->state != 'Z';
}

}  // namespace rovedizi::process::testing
