#pragma once

// The fields of /proc/<pid>/stat that the engine reads, and the one reader of that file.
// Thread-safe.

#include <sys/types.h>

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

// The whole of a small /proc file, or nothing when it cannot be read. Plain reads on purpose: a
// stream would throw when the process exits between the open and the read (ESRCH).
std::optional<std::string> read_proc_file(const std::string& path);

// The stat fields of `pid`; nothing when it is gone (or reaped between the open and the read) or
// its line does not parse.
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace rovedizi::process
