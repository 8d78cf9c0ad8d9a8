#pragma once

// CPU time as getrusage reports it, for the benchmarks that weigh the engine's CPU against an
// agent program's.

#include <sys/resource.h>

#include "process/child_ledger.h"

namespace rovedizi::bench {

// User plus system seconds of `who`: RUSAGE_SELF (this process, every thread) or
// RUSAGE_CHILDREN (children that have ended and been reaped).
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Makes this process what the engine is (app_main makes it a child subreaper): an agent's
// orphans come back to it, and the stop of an agent's process group reads only this process's
// subtree instead of every process on the machine. Called once, before the first turn.
inline void run_as_the_engine() {
  (void)process::become_child_subreaper();
}

// Reaps the orphans a turn left with this process, so that their CPU is counted in
// RUSAGE_CHILDREN with the program's.
inline void reap_adopted() {
  (void)process::reap_orphans();
}

}  // namespace rovedizi::bench
