/*
 * Runs a program with `--version`, parses what it prints and remembers the outcome in a
 * process-wide cache. `probe_version` looks the file up by identity, makes callers with the same
 * key queue on a per-key mutex, and runs the program without holding the cache mutex, so a slow
 * program does not hold up lookups of others. The cache mutex may be taken while a slot is held,
 * but a slot is never waited for under the cache mutex; reversing that could deadlock.
 * `invalidate_versions` raises per-name counters, which a running probe compares before it stores.
 */
#include "harness/executable/version_probe.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "process/blocking_child.h"
#include "util/utf8.h"

namespace rovedizi::harness::executable {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxStream = 65536;
// Outcomes without a version expire, so a program that could not answer for a while is tried again
// even if its file never changes.
constexpr auto kFailureExpiry = std::chrono::seconds(30);
constexpr auto kNoVersionExpiry = std::chrono::seconds(60);

// Identity of a probed file. A replacement with another modification time or size makes a
// different key, so the old outcome no longer matches.
struct VersionKey {
  std::string canonical;
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
  std::uint64_t size = 0;
  auto operator<=>(const VersionKey&) const = default;
};

struct CacheEntry {
  // Stems of the paths this file was probed through; invalidating one of them drops the entry.
  std::set<std::string> names;
  std::optional<util::Version> version;
  std::optional<Clock::time_point> expires;
  // No expiry means fresh for good; the expiry instant itself already counts as stale.
  bool fresh(Clock::time_point now) const { return !expires || now < *expires; }
};

struct VersionCache {
  std::mutex mutex;
  std::map<VersionKey, CacheEntry> results;
  std::map<VersionKey, std::shared_ptr<std::mutex>> in_flight;
  std::map<std::string, std::uint64_t> generations;

  // Counters only go up, so the sum over a fixed set of names changes when one of them is
  // invalidated. With one name at 2 and another absent the sum is 2; invalidating the absent one
  // makes it 3.
  std::uint64_t generation_sum(const std::set<std::string>& names) {
    std::uint64_t sum = 0;
    for (const auto& n : names) {
      auto it = generations.find(n);
      if (it != generations.end()) sum += it->second;
    }
    return sum;
  }
};

VersionCache& cache() {
  static VersionCache instance;
  return instance;
}

ProbeOutcome failure() {
  return {std::nullopt, kFailureExpiry};
}

}  // namespace

std::string probe_name(const fs::path& path) {
  return util::utf8_lossy(path.stem().string());
}

ProbeOutcome run_version_probe(const fs::path& path, std::chrono::milliseconds limit) {
  process::ChildCommand command(path.string());
  command.args = {"--version"};
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  // One deadline covers both the wait for exit and the wait for output, so the two together share
  // `limit`.
  auto deadline = Clock::now() + limit;
  auto child = process::BlockingChild::start(std::move(command), {kMaxStream, "version-probe"});
  if (!child) return failure();
  if (!child->wait_exit(deadline)) {
    child->kill_group();
    child->reap();
    return failure();
  }
  // Descendants that still hold the pipes go with the group, so the readers end promptly.
  // A status someone else took is unknown, as is output a reader lost: the probe did not run.
  using Reads = process::BlockingChild::Reads;
  const auto status = child->outcome(Reads::Ignored);
  if (!status) return failure();
  // A signal or non-zero exit discards whatever was printed: a script that echoes 1.2.3 and exits
  // 1 has no version.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return {std::nullopt, kNoVersionExpiry};
  if (!child->wait_output(deadline) || !child->outcome(Reads::Checked)) return failure();
  using Stream = process::BlockingChild::Stream;
  // The space keeps the streams apart: "1.2.3" followed directly by "4" would read as 1.2.34.
  std::string text = child->output(Stream::Stdout) + ' ' + child->output(Stream::Stderr) + ' ';
  auto version = util::parse_version(text);
  if (version) return {std::move(version), std::nullopt};
  return {std::nullopt, kNoVersionExpiry};
}

std::optional<util::Version> probe_version(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  // The key uses the resolved path but the name comes from the path as given, so two links to one
  // file share an entry and each adds its own name.
  VersionKey key{canonical.string(),
                 std::make_pair(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                static_cast<std::int64_t>(st.st_mtim.tv_nsec)),
                 static_cast<std::uint64_t>(st.st_size)};
  std::string name = probe_name(path);
  VersionCache& c = cache();

  std::shared_ptr<std::mutex> slot;
  {
    std::lock_guard lock(c.mutex);
    auto it = c.results.find(key);
    if (it != c.results.end() && it->second.fresh(Clock::now())) {
      it->second.names.insert(name);
      return it->second.version;
    }
    auto& in_flight = c.in_flight[key];
    // The shared pointer keeps the mutex alive for waiting callers after its map entry is erased.
    if (!in_flight) in_flight = std::make_shared<std::mutex>();
    slot = in_flight;
  }
  // Callers with the same key wait here while one of them runs the program; the second lookup
  // below then finds its outcome.
  std::lock_guard slot_lock(*slot);

  std::set<std::string> names = {name};
  std::uint64_t before = 0;
  {
    std::lock_guard lock(c.mutex);
    auto it = c.results.find(key);
    if (it != c.results.end()) {
      if (it->second.fresh(Clock::now())) {
        it->second.names.insert(name);
        return it->second.version;
      }
      // Names of the stale entry are watched too, so invalidating any of them during the run is
      // noticed.
      names.insert(it->second.names.begin(), it->second.names.end());
    }
    before = c.generation_sum(names);
  }

  ProbeOutcome outcome = run_version_probe(path);

  std::lock_guard lock(c.mutex);
  // A changed sum means a name was invalidated during the run: the outcome still goes to this
  // caller but is not stored.
  if (c.generation_sum(names) == before) {
    CacheEntry entry;
    entry.names.insert(name);
    if (auto it = c.results.find(key); it != c.results.end()) {
      entry.names.insert(it->second.names.begin(), it->second.names.end());
    }
    // Entries for the same path with an older time or size go too, so a replaced file does not
    // pile up outcomes.
    for (auto it = c.results.begin(); it != c.results.end();) {
      it = it->first.canonical == key.canonical ? c.results.erase(it) : std::next(it);
    }
    entry.version = outcome.version;
    if (outcome.expiry) entry.expires = Clock::now() + *outcome.expiry;
    c.results.emplace(key, std::move(entry));
  }
  // A caller that waited on an earlier mutex may arrive after a new one was registered for the
  // key; the comparison stops it from removing that one.
  if (auto it = c.in_flight.find(key); it != c.in_flight.end() && it->second == slot) {
    c.in_flight.erase(it);
  }
  return outcome.version;
}

void invalidate_versions(const std::vector<std::string>& names) {
  VersionCache& c = cache();
  std::lock_guard lock(c.mutex);
  // Raised even for names with no cached entry, so a first probe still running is caught as well.
  for (const auto& n : names) ++c.generations[n];
  for (auto it = c.results.begin(); it != c.results.end();) {
    bool hit = false;
    for (const auto& n : names) hit = hit || it->second.names.contains(n);
    it = hit ? c.results.erase(it) : std::next(it);
  }
}

std::string describe_version(const fs::path& path) {
  auto version = probe_version(path);
  return path.string() + " (version " + (version ? version->to_string() : "unknown") + ")";
}

}  // namespace rovedizi::harness::executable
