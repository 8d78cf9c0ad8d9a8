/*
 * Finds the descendants of a process and tells whether a remembered process or a group is still
 * there. Descendants come from the kernel's children lists when it has them; otherwise a table of
 * pids and parents, from /proc or in the last resort from ps, is walked from the root. A found
 * process is kept with its start time where that can be read, so that is_same_process can later
 * tell it from a newcomer under the same pid. The system changes during these reads, so a process
 * that vanishes midway is skipped and not reported as an error.
 */
#include "process/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "process/blocking_child.h"
#include "process/proc_stat.h"
#include "util/decimal.h"

namespace rovedizi::process {
namespace {

constexpr std::size_t kMaxPsOutput = 4 * 1024 * 1024;
constexpr auto kPsLimit = std::chrono::seconds(5);

using StatFields = ProcStat;

// At 100 ticks a second one tick is 10,000 microseconds, so 987654 ticks give 9,876,540,000. Start
// times are compared for equality, so both sides must come through this same conversion.
std::uint64_t ticks_to_micros(std::uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return ticks * (1'000'000ULL / static_cast<std::uint64_t>(hz > 0 ? hz : 100));
}

template <class F>
void for_each_proc_pid(F f) {
  // Closed however `f` leaves, a throw included.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name(entry->d_name);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "self" fails at once, and a name such as "12x" fails
    // because parsing stops before its end.
    if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
    f(pid);
  }
}

std::optional<std::string> run_ps() {
  ChildCommand ps("ps");
  // The empty titles after "=" make ps leave out its header line.
  ps.args = {"-A", "-o", "pid=,ppid="};
  ps.stdin_mode = Stdio::Null;
  ps.stderr_mode = Stdio::Null;
  auto child = BlockingChild::start(std::move(ps), {kMaxPsOutput, "ps-read"});
  if (!child) return std::nullopt;
  // One deadline serves both waits below, so the wait for output does not add a second limit. An
  // overdue ps is killed before the reap, which would otherwise have to wait for it.
  auto deadline = BlockingChild::Clock::now() + kPsLimit;
  if (!child->wait_exit(deadline)) child->kill_group();
  child->reap();
  child->wait_output(deadline);
  return child->output(BlockingChild::Stream::Stdout);
}

}  // namespace

std::optional<std::uint64_t> read_start_time(pid_t pid) {
  auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return ticks_to_micros(stat->start_ticks);
}

std::vector<ProcessEntry> read_proc_table() {
  std::vector<ProcessEntry> table;
  for_each_proc_pid([&](pid_t pid) {
    if (auto stat = read_proc_stat(pid)) {
      table.push_back({pid, static_cast<pid_t>(stat->ppid), ticks_to_micros(stat->start_ticks)});
    }
  });
  return table;
}

namespace {

// The children of the process whose /proc folder is `folder`, from its threads' lists; nothing
// when it has none (a kernel without the lists, or the process gone).
std::optional<std::vector<pid_t>> read_children_lists(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir((folder + "/task").c_str()), ::closedir);
  if (!tasks) return std::nullopt;
  std::vector<pid_t> children;
  // Tells a process without children (an empty vector) from one whose lists could not be read
  // (nothing); callers fall back to another source only for the latter.
  bool listed = false;
  while (dirent* entry = ::readdir(tasks.get())) {
    std::string_view tid(entry->d_name);
    if (tid.empty() || tid.front() == '.') continue;
    // A thread that ended meanwhile has no list; a kernel without the lists has none at all.
    auto text = read_proc_file(folder + "/task/" + std::string(tid) + "/children");
    if (!text) continue;
    listed = true;
    std::string_view rest(*text);
    while (!rest.empty()) {
      // Takes "11 12 " apart as 11, then 12, and ends on the empty rest after the trailing space.
      const auto space = rest.find(' ');
      const auto pid = util::parse_unsigned_decimal(rest.substr(0, space));
      if (pid && *pid > 0 && *pid <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
        children.push_back(static_cast<pid_t>(*pid));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  if (!listed) return std::nullopt;
  return children;
}

}  // namespace

std::optional<std::vector<pid_t>> read_own_children() {
  return read_children_lists("/proc/self");
}

namespace {

// Shows `visit` each process under `root` with its stat, from the children lists, parents
// before children, until it answers false; never pid 0 or 1 or the root, and one whose stat
// cannot be read (gone meanwhile) is passed over with what is under it. False when `root` has
// no lists (a kernel without them, or `root` gone).
template <class Visit>
bool walk_subtree(pid_t root, Visit&& visit) {
  auto top = read_children_lists("/proc/" + std::to_string(root));
  if (!top) return false;
  std::vector<pid_t> seen;
  std::vector<pid_t> stack;
  bool going = true;
  // As `descendants_in` goes: a parent's children, then those of the last one taken.
  auto take = [&](const std::vector<pid_t>& children) {
    for (pid_t pid : children) {
      if (!going) return;
      // A process can change parents during the walk and turn up in a second list; `seen` keeps it
      // from being visited twice and the walk from going round in circles.
      if (pid <= 1 || pid == root || std::find(seen.begin(), seen.end(), pid) != seen.end())
        continue;
      auto stat = read_proc_stat(pid);
      if (!stat) continue;
      seen.push_back(pid);
      // Once `visit` answers false, the check at the top of the loop skips the remaining siblings
      // and the outer loop takes no further parent.
      going = visit(pid, *stat);
      stack.push_back(pid);
    }
  };
  take(*top);
  while (going && !stack.empty()) {
    const pid_t parent = stack.back();
    stack.pop_back();
    if (auto children = read_children_lists("/proc/" + std::to_string(parent))) take(*children);
  }
  return true;
}

}  // namespace

// A failed query counts as "no", which sends group_has_live_members to its scan of all of /proc.
bool is_child_subreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

std::optional<std::vector<TrackedDescendant>> read_descendants(pid_t root) {
  std::vector<TrackedDescendant> result;
  const bool listed = walk_subtree(root, [&](pid_t pid, const StatFields& stat) {
    result.push_back({pid, ticks_to_micros(stat.start_ticks)});
    return true;
  });
  if (!listed) return std::nullopt;
  return result;
}

// Keeps the first two numbers of a line and ignores the rest: " -3 4 extra" gives {-3, 4}, while
// "7" and "bad line" give no row.
std::vector<std::pair<pid_t, pid_t>> parse_ps_output(std::string_view text) {
  std::vector<std::pair<pid_t, pid_t>> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    pid_t numbers[2];
    int found = 0;
    std::size_t i = 0;
    while (found < 2) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      if (i >= line.size()) break;
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      std::string_view word = line.substr(start, i - start);
      // from_chars does not accept a leading plus, so "+1" is stripped to "1" first.
      if (word.starts_with('+')) word.remove_prefix(1);
      pid_t value = 0;
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
      if (ec != std::errc{} || p != word.data() + word.size() || word.empty()) break;
      numbers[found++] = value;
    }
    if (found == 2) rows.emplace_back(numbers[0], numbers[1]);
  }
  return rows;
}

std::vector<ProcessEntry> snapshot_process_table() {
  std::vector<ProcessEntry> table = read_proc_table();
  if (!table.empty()) return table;
  auto output = run_ps();
  if (!output) {
    spdlog::warn("process: no process table (/proc or ps): agent descendants cannot be traced");
    return {};
  }
  for (auto [pid, parent] : parse_ps_output(*output)) {
    // ps supplies no start time here, so it is asked of /proc and stays empty when that cannot be
    // read.
    table.push_back({pid, parent, read_start_time(pid)});
  }
  return table;
}

// Works on the table alone, without touching the system. With rows 11 and 14 under 10, and 12
// under 11, root 10 gives 11, 14, 12: both children are recorded, 14 is popped and has none, then
// 11 yields 12. A parent therefore comes before its children.
std::vector<TrackedDescendant> descendants_in(const std::vector<ProcessEntry>& table, pid_t root) {
  std::vector<TrackedDescendant> result;
  std::vector<pid_t> stack = {root};
  auto seen = [&](pid_t pid) {
    for (const auto& d : result) {
      if (d.pid == pid) return true;
    }
    return false;
  };
  while (!stack.empty()) {
    pid_t parent = stack.back();
    stack.pop_back();
    for (const auto& entry : table) {
      // Leaving out pid 1 also leaves out what is reachable only through it, so root 0 does not
      // pull in init's whole tree.
      if (entry.parent != parent || entry.pid <= 1 || entry.pid == root || seen(entry.pid)) {
        continue;
      }
      result.push_back({entry.pid, entry.start_time});
      stack.push_back(entry.pid);
    }
  }
  return result;
}

std::vector<TrackedDescendant> list_descendants_blocking(pid_t root) {
  if (auto listed = read_descendants(root)) return std::move(*listed);
  return descendants_in(snapshot_process_table(), root);
}

bool is_same_process(const TrackedDescendant& d) {
  // Besides init, this bars 0 and negative numbers, which kill would take as process groups.
  if (d.pid <= 1) return false;
  if (d.start_time) {
    auto now = read_start_time(d.pid);
    return now && *now == *d.start_time;
  }
  // Without a remembered start time only the pid's existence can be asked; signal 0 checks that
  // and delivers nothing.
  return ::kill(d.pid, 0) == 0;
}

// Zombies do not count as live: an ended leader stays in its group until it is reaped, and
// counting it would make an emptied group look occupied.
bool group_has_live_members(pid_t group) {
  auto member = [group](const StatFields& stat) {
    return static_cast<pid_t>(stat.pgrp) == group && stat.state != 'Z' && stat.state != 'X';
  };
  // A subreaper's children's groups hold only its descendants: a member whose parent exits comes
  // back to it, not to init. So only this process's subtree is read, not every process.
  if (is_child_subreaper()) {
    bool live = false;
    const bool listed = walk_subtree(::getpid(), [&](pid_t, const StatFields& stat) {
      live = member(stat);
      // Answering false at the first live member ends the walk early.
      return !live;
    });
    if (listed) return live;
  }
  // Separates "stat files were read and no live member was found" from "no stat file could be
  // read"; only the second goes on to the kill probe, which a zombie member also satisfies.
  bool readable = false;
  bool live = false;
  for_each_proc_pid([&](pid_t pid) {
    // for_each_proc_pid has no early exit, so once a member is found the remaining pids pass
    // without their files being read.
    if (live) return;
    auto stat = read_proc_stat(pid);
    if (!stat) return;
    readable = true;
    if (member(*stat)) live = true;
  });
  if (readable) return live;
  return ::kill(-group, 0) == 0;
}

}  // namespace rovedizi::process
