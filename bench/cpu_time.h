#pragma once

// CPU time as getrusage reports it, for the benchmarks that weigh the engine's CPU against an
// agent program's.

#include <sys/resource.h>

namespace rovedizi::bench {

// User plus system seconds of `who`: RUSAGE_SELF (this process, every thread) or
// RUSAGE_CHILDREN (children that have ended and been reaped).
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace rovedizi::bench
