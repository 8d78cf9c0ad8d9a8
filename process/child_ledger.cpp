#include "process/child_ledger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "process/proc_stat.h"
#include "process/process_table.h"
#include "process/spawn.h"
#include "util/atomic_file.h"
#include "util/private_files.h"
#include "util/read_file.h"

namespace rovedizi::process {
namespace fs = std::filesystem;

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);

struct Ledger {
  std::mutex mutex;
  bool closed = false;               // no child is started any more
  std::set<pid_t> spawned;           // children the kit started and has not reaped
  std::optional<fs::path> folder;    // where records go, once open
  std::set<pid_t> recorded_orphans;  // adopted orphans already in the ledger
  std::set<pid_t> released;          // children that lead a session meant to outlive us
  std::uint64_t started = 0;         // children the kit has started, ever
};

Ledger& ledger() {
  // Process-wide (the process has one set of children) and never destroyed: a blocking worker
  // may still reap a child while the process exits.
  static Ledger* instance = new Ledger;
  return *instance;
}

// True when `pid` has exited and waits to be reaped: the state field of /proc/<pid>/stat.
bool is_zombie(pid_t pid) {
  auto stat = read_proc_stat(pid);
  return stat && stat->state == 'Z';
}

// Reaps an adopted child that has exited and drops its record. Under the ledger's lock.
void reap_adopted(Ledger& l, pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) != pid) return;
  if (l.recorded_orphans.erase(pid) > 0 && l.folder) {
    std::error_code ignored;
    fs::remove(*l.folder / std::to_string(pid), ignored);
  }
}

// Under the ledger's lock.
void write_record(const fs::path& folder, pid_t pid) {
  const auto start = read_start_time(pid);
  if (!start) return;  // gone already
  const int fd = util::open_private(folder / std::to_string(pid), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    spdlog::warn("process: could not record a child pid={} error={}", pid, std::strerror(errno));
    return;
  }
  util::write_all(fd, std::to_string(*start) + "\n");
  ::close(fd);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Every process in `roots` and their descendants, each once, roots first.
std::vector<TrackedDescendant> with_descendants(const std::vector<TrackedDescendant>& roots) {
  const auto table = snapshot_process_table();
  std::vector<TrackedDescendant> all;
  std::set<pid_t> seen;
  auto add = [&](const TrackedDescendant& d) {
    if (d.pid > 1 && d.pid != ::getpid() && seen.insert(d.pid).second) all.push_back(d);
  };
  for (const auto& root : roots) add(root);
  for (const auto& root : roots) {
    for (const auto& d : descendants_in(table, root.pid)) add(d);
  }
  return all;
}

// Whether a stop also signals the process group a target leads.
enum class Groups { signalled, spared };

// SIGTERM to each process still the remembered one (and to the group it leads, unless spared),
// up to `grace` for them to go, then SIGKILL to the rest. Adopted children that exit meanwhile
// are reaped, so they do not linger as zombies that look alive to the start-time check.
std::size_t stop_processes(const std::vector<TrackedDescendant>& targets,
                           std::chrono::milliseconds grace, Groups groups = Groups::signalled) {
  const auto leads_group = [groups](pid_t pid) {
    return groups == Groups::signalled && ::getpgid(pid) == pid;
  };
  std::size_t signalled = 0;
  for (const auto& t : targets) {
    if (!is_same_process(t)) continue;
    ++signalled;
    if (leads_group(t.pid)) ::kill(-t.pid, SIGTERM);
    ::kill(t.pid, SIGTERM);
  }
  auto alive = [&] {
    bool any = false;
    for (const auto& t : targets) {
      if (!is_same_process(t)) continue;
      if (is_zombie(t.pid)) {
        // An adopted one exited: reap it (the kit's own children are reaped by their owners,
        // anyone else's zombie by its parent).
        auto& l = ledger();
        std::lock_guard lock(l.mutex);
        if (!l.spawned.contains(t.pid)) reap_adopted(l, t.pid);
        continue;
      }
      any = true;
    }
    return any;
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPollStep);
  for (const auto& t : targets) {
    if (!is_same_process(t) || is_zombie(t.pid)) continue;
    if (leads_group(t.pid)) ::kill(-t.pid, SIGKILL);
    ::kill(t.pid, SIGKILL);
  }
  const auto reaped_by = std::chrono::steady_clock::now() + grace;
  while (alive() && std::chrono::steady_clock::now() < reaped_by)
    std::this_thread::sleep_for(kPollStep);
  return signalled;
}

// The children of this process: from its threads' children lists, else from the whole table.
std::vector<pid_t> own_children() {
  if (auto listed = read_own_children()) return std::move(*listed);
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& entry : read_proc_table()) {
    if (entry.parent == self) out.push_back(entry.pid);
  }
  return out;
}

// The live children of this process the kit did not spawn.
std::vector<TrackedDescendant> adopted_children(Ledger& l) {
  std::vector<TrackedDescendant> out;
  const pid_t self = ::getpid();
  for (const auto& entry : read_proc_table()) {
    if (entry.parent != self) continue;
    std::lock_guard lock(l.mutex);
    if (!l.spawned.contains(entry.pid)) out.push_back({entry.pid, entry.start_time});
  }
  return out;
}

// The descendants of this process that have not exited.
std::vector<TrackedDescendant> live_descendants() {
  std::set<pid_t> released;
  {
    auto& l = ledger();
    std::lock_guard lock(l.mutex);
    released = l.released;
  }
  std::vector<TrackedDescendant> live;
  for (const auto& d : descendants_in(snapshot_process_table(), ::getpid())) {
    // An app opened for the user runs on in its own session, with what it started there.
    if (released.contains(d.pid) || released.contains(::getsid(d.pid))) continue;
    if (!is_zombie(d.pid)) live.push_back(d);
  }
  return live;
}

// True when the environment `pid` started with holds exactly `entry` ("NAME=value").
bool environment_holds(pid_t pid, std::string_view entry) {
  const auto text = util::read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The live descendants of this process whose environment holds `entry`.
std::vector<TrackedDescendant> descendants_holding(std::string_view entry) {
  std::vector<TrackedDescendant> out;
  auto listed = read_descendants(::getpid());
  if (!listed) listed = descendants_in(read_proc_table(), ::getpid());
  for (const auto& d : *listed) {
    if (is_zombie(d.pid) || !environment_holds(d.pid, entry)) continue;
    // The start time read with the environment, so a pid reused since is left alone.
    if (is_same_process(d)) out.push_back(d);
  }
  return out;
}

}  // namespace

bool become_child_subreaper() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

int spawn_noted(const std::function<int(pid_t&)>& spawn) {
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  if (l.closed) return ECANCELED;
  pid_t pid = -1;
  const int rc = spawn(pid);
  if (rc == 0 && pid > 0) {
    l.spawned.insert(pid);
    ++l.started;
  }
  return rc;
}

void note_reaped(pid_t pid) {
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  l.spawned.erase(pid);
  l.released.erase(pid);
  if (l.recorded_orphans.erase(pid) > 0 && l.folder) {
    std::error_code ignored;
    fs::remove(*l.folder / std::to_string(pid), ignored);
  }
}

void open_child_ledger(const fs::path& folder) {
  if (auto made = util::create_private_dirs(folder); !made) {
    spdlog::warn("process: cannot keep the child ledger folder={} error={}", folder.string(),
                 made.error().message());
    return;
  }
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  l.folder = folder;
}

void record_child(pid_t pid) {
  if (pid <= 0) return;
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  if (l.folder) write_record(*l.folder, pid);
}

void forget_child(pid_t pid) {
  if (pid <= 0) return;
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  if (!l.folder) return;
  std::error_code ignored;
  fs::remove(*l.folder / std::to_string(pid), ignored);
}

std::size_t end_recorded_processes(const fs::path& folder, std::chrono::milliseconds grace) {
  std::error_code ec;
  std::vector<TrackedDescendant> alive;
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    records.push_back(entry.path());
    const auto pid = parse_number(entry.path().filename().string());
    auto text = util::read_file(entry.path());
    const auto start = text ? parse_number(*text) : std::nullopt;
    if (!pid || *pid <= 1 || !start) continue;
    const TrackedDescendant recorded{static_cast<pid_t>(*pid), start};
    const auto now = read_start_time(recorded.pid);
    if (!now) {
      // The leader is gone; while members of its group live the id cannot be reused, so the
      // group is still the one it led.
      ::kill(-recorded.pid, SIGKILL);
      continue;
    }
    if (*now == *start) alive.push_back(recorded);
  }
  const auto targets = with_descendants(alive);
  const std::size_t signalled = stop_processes(targets, grace);
  if (signalled > 0) {
    spdlog::info("process: ended processes a previous engine left count={}", signalled);
  }
  for (const auto& record : records) fs::remove(record, ec);
  return signalled;
}

bool reap_orphans() {
  // Only a subreaper adopts orphans. Any other process's children are all its own, some of
  // them perhaps started outside the kit and waited for by their starter: left alone.
  if (!is_child_subreaper()) return false;
  auto& l = ledger();
  const std::vector<pid_t> children = own_children();
  for (const pid_t child : children) {
    std::lock_guard lock(l.mutex);
    if (l.spawned.contains(child)) continue;
    if (is_zombie(child)) {
      reap_adopted(l, child);
    } else if (l.folder && l.recorded_orphans.insert(child).second) {
      write_record(*l.folder, child);
    }
  }
  return !children.empty();
}

std::uint64_t children_started() {
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  return l.started;
}

std::size_t end_adopted_orphans(std::chrono::milliseconds grace) {
  if (!is_child_subreaper()) return 0;
  auto& l = ledger();
  std::size_t signalled = 0;
  // Killing one orphan can hand its own children to us: repeat while new ones appear.
  for (int round = 0; round < 4; ++round) {
    const auto orphans = adopted_children(l);
    if (orphans.empty()) break;
    signalled += stop_processes(with_descendants(orphans), grace);
    reap_orphans();
  }
  if (signalled > 0) spdlog::info("process: ended adopted orphans count={}", signalled);
  return signalled;
}

std::size_t end_tagged_descendants(std::string_view tag, std::chrono::milliseconds grace) {
  if (tag.empty()) return 0;
  // Built in place rather than as a chain of temporaries, whose sound copies g++ 12 at -O2
  // misreads once inlined (-Warray-bounds, -Wstringop-overflow).
  std::string entry(kSessionTagVariable);
  entry += '=';
  entry += tag;
  std::size_t signalled = 0;
  // One that forked while the others were being stopped is found by the next round.
  for (int round = 0; round < 4; ++round) {
    const auto tagged = descendants_holding(entry);
    if (tagged.empty()) break;
    signalled += stop_processes(tagged, grace, Groups::spared);
    reap_orphans();
  }
  if (signalled > 0) spdlog::info("process: ended what an agent left running count={}", signalled);
  return signalled;
}

void release_child(pid_t pid) {
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  if (l.spawned.contains(pid)) l.released.insert(pid);
}

void stop_starting_children() {
  auto& l = ledger();
  std::lock_guard lock(l.mutex);
  l.closed = true;
}

std::size_t end_every_descendant(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t signalled = 0;
  for (;;) {
    const auto live = live_descendants();
    if (live.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      spdlog::warn("process: descendants still running at exit count={}", live.size());
      break;
    }
    signalled += stop_processes(live, grace);
    // Children of the ones just ended came back to this process; those that exited are reaped.
    reap_orphans();
  }
  if (signalled > 0)
    spdlog::info("process: ended what was left running at exit count={}", signalled);
  return signalled;
}

}  // namespace rovedizi::process
