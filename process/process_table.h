#pragma once

// Snapshots of the process table and checks against pid reuse. Linux reads /proc (parent id,
// process group, state and start time per process); `ps -A -o pid=,ppid=` is the fallback.
// Everything here is blocking: call it on the blocking pool.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace rovedizi::process {

// One row of a snapshot. `start_time` counts microseconds since boot.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::optional<std::uint64_t> start_time;
};

// A remembered descendant; the start time guards against pid reuse.
struct TrackedDescendant {
  pid_t pid = 0;
  std::optional<std::uint64_t> start_time;
  bool operator==(const TrackedDescendant&) const = default;
};

// The start time of `pid`, or none when it cannot be read.
std::optional<std::uint64_t> read_start_time(pid_t pid);

// Every process from /proc; empty when /proc cannot be read.
std::vector<ProcessEntry> read_proc_table();

// The direct children of this process, from the children list of each of its threads
// (/proc/self/task/<tid>/children): a few small reads instead of a walk of every process.
// Nothing when the kernel keeps no such lists; a child forked while the lists are read may be
// missing until the next call.
std::optional<std::vector<pid_t>> read_own_children();

// The descendants of `root` from the children lists of each process under it: the reads of
// its subtree only, not of every process. Parents before children, never pid 0 or 1 or the
// root; one whose stat cannot be read (gone meanwhile) is left out, as from a table. Nothing
// when `root` has no lists (a kernel without them, or `root` gone); a process forked while
// the lists are read may be missing, as from a snapshot.
std::optional<std::vector<TrackedDescendant>> read_descendants(pid_t root);

// Parses `ps -o pid=,ppid=` output: the first two blank-separated signed numbers of each line.
std::vector<std::pair<pid_t, pid_t>> parse_ps_output(std::string_view text);

// The /proc snapshot, else `ps` (logging a warning when neither gives anything).
std::vector<ProcessEntry> snapshot_process_table();

// The descendants of `root` in `table`, parents before children, never pid 0 or 1 or the root.
std::vector<TrackedDescendant> descendants_in(const std::vector<ProcessEntry>& table, pid_t root);

// The descendants of `root` now.
std::vector<TrackedDescendant> list_descendants_blocking(pid_t root);

// True while the process under `d.pid` is still the remembered one (same start time), or
// without a start time, while signal 0 reaches the pid.
bool is_same_process(const TrackedDescendant& d);

// Whether this process is a child subreaper (Linux): its descendants whose parent exits become
// its own children, never init's.
bool is_child_subreaper();

// True while some process that is not a zombie belongs to process group `group`, the group of
// one of this process's descendants (a child started as a group leader). A subreaper reads only
// its own subtree for it, since such a group's members all stay under it; any other process
// reads every process, and falls back to signal 0 to the group when /proc cannot be read.
bool group_has_live_members(pid_t group);

}  // namespace rovedizi::process
