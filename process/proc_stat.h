#pragma once

// The fields of /proc/<pid>/stat that the engine reads. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::process {

struct ProcStat {
  std::string comm;  // the command name, which may hold spaces and parentheses
  char state = '?';  // 'R', 'S', 'Z', ...
  std::uint32_t ppid = 0;
  std::uint32_t pgrp = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  bool operator==(const ProcStat&) const = default;
};

// Reads "pid (comm) state ppid pgrp ... starttime ...", starttime being the 22nd field. The
// fields after the name are counted from the last ")"; nothing when one up to starttime is
// missing or a number is not one.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

}  // namespace rovedizi::process
