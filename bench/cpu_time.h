#pragma once

// CPU time as getrusage reports it, for the benchmarks that weigh the engine's CPU against an
// agent program's.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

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

// Each process's parent and CPU ticks (utime + stime + cutime + cstime), from /proc.
struct ProcessTimes {
  pid_t parent = 0;
  long ticks = 0;
};
inline std::map<pid_t, ProcessTimes> process_table() {
  std::map<pid_t, ProcessTimes> all;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(dir.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state (3), parent (4), ..., utime (14), stime, cutime, cstime (17).
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    ProcessTimes t;
    long skip = 0, user = 0, system = 0, child_user = 0, child_system = 0;
    fields >> state >> t.parent;
    for (int i = 5; i < 14; ++i) fields >> skip;
    fields >> user >> system >> child_user >> child_system;
    t.ticks = user + system + child_user + child_system;
    all[static_cast<pid_t>(std::stol(name))] = t;
  }
  return all;
}

// The processes this process has started and not reaped: the fake model servers a benchmark
// starts before its engine, whose CPU is not the agent's.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (const auto& [pid, t] : process_table()) {
    if (t.parent == self) children.push_back(pid);
  }
  return children;
}

// User plus system seconds of this process's descendants: those reaped (RUSAGE_CHILDREN) and
// those still running, each with what it reaped of its own; the running subtrees of `left_out`
// are not counted. An agent that stays between turns is counted as it goes; one reaped in
// between is counted once, from the reap (one reaped between the scan of /proc and the read of
// RUSAGE_CHILDREN would count twice: a window of microseconds).
inline double descendants_cpu_seconds(std::span<const pid_t> left_out = {}) {
  const std::map<pid_t, ProcessTimes> all = process_table();
  const pid_t self = ::getpid();
  auto counted = [&](pid_t pid) {
    for (int depth = 0; depth < 64; ++depth) {
      if (std::find(left_out.begin(), left_out.end(), pid) != left_out.end()) return false;
      auto it = all.find(pid);
      if (it == all.end()) return false;
      if (it->second.parent == self) return true;
      if (it->second.parent <= 1) return false;
      pid = it->second.parent;
    }
    return false;
  };
  long ticks = 0;
  for (const auto& [pid, t] : all) {
    if (counted(pid)) ticks += t.ticks;
  }
  return cpu_seconds(RUSAGE_CHILDREN) +
         static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
