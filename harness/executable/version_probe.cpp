#include "harness/executable/version_probe.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "harness/process/spawn.h"
#include "harness/utf8_lossy.h"

namespace rovedizi::harness::executable {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxStream = 65536;
constexpr auto kFailureExpiry = std::chrono::seconds(30);
constexpr auto kNoVersionExpiry = std::chrono::seconds(60);

struct VersionKey {
  std::string canonical;
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
  std::uint64_t size = 0;
  auto operator<=>(const VersionKey&) const = default;
};

struct CacheEntry {
  std::set<std::string> names;
  std::optional<Version> version;
  std::optional<Clock::time_point> expires;
  bool fresh(Clock::time_point now) const { return !expires || now < *expires; }
};

struct VersionCache {
  std::mutex mutex;
  std::map<VersionKey, CacheEntry> results;
  std::map<VersionKey, std::shared_ptr<std::mutex>> in_flight;
  std::map<std::string, std::uint64_t> generations;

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

struct StreamReader {
  std::mutex mutex;
  std::string bytes;
  std::atomic<bool> done{false};
};

void read_stream(int fd, std::shared_ptr<StreamReader> reader) {
  char chunk[8192];
  std::string bytes;
  while (bytes.size() < kMaxStream) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kMaxStream - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  {
    std::lock_guard lock(reader->mutex);
    reader->bytes = std::move(bytes);
  }
  reader->done = true;
}

std::shared_ptr<StreamReader> start_reader(process::UniqueFd& fd) {
  auto reader = std::make_shared<StreamReader>();
  int raw = fd.release();
  try {
    std::thread(read_stream, raw, reader).detach();
  } catch (...) {
    ::close(raw);
    reader->done = true;
  }
  return reader;
}

// True once the child has exited; it stays a zombie, so its group id is still reserved.
bool exited(pid_t pid, bool& failed) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  failed = rc != 0;
  return rc == 0 && info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

ProbeOutcome failure() {
  return {std::nullopt, kFailureExpiry};
}

}  // namespace

std::string probe_name(const fs::path& path) {
  return utf8_lossy(path.stem().string());
}

ProbeOutcome run_version_probe(const fs::path& path, std::chrono::milliseconds limit) {
  process::ChildCommand command(path.string());
  command.args = {"--version"};
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  command.new_process_group = true;
  auto start = Clock::now();
  auto child = process::spawn_process(command);
  if (!child) return failure();
  pid_t pid = child->pid;
  if (!child->stdout_pipe.valid() || !child->stderr_pipe.valid()) {
    child->stdout_pipe.reset();
    child->stderr_pipe.reset();
    ::kill(pid, SIGKILL);
    reap(pid);
    return failure();
  }
  auto out = start_reader(child->stdout_pipe);
  auto err = start_reader(child->stderr_pipe);

  while (true) {
    bool check_failed = false;
    if (exited(pid, check_failed)) break;
    if (check_failed || Clock::now() - start >= limit) {
      ::kill(-pid, SIGKILL);  // the leader is unreaped, so the group is still ours
      ::kill(pid, SIGKILL);
      reap(pid);
      return failure();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Descendants that still hold the pipes go with the group, so the readers end promptly.
  ::kill(-pid, SIGKILL);
  int status = reap(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {std::nullopt, kNoVersionExpiry};

  std::string text;
  for (const auto& reader : {out, err}) {
    while (!reader->done) {
      if (Clock::now() - start >= limit) return failure();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(reader->mutex);
    text += reader->bytes;
    text += ' ';
  }
  auto version = parse_version(text);
  if (version) return {std::move(version), std::nullopt};
  return {std::nullopt, kNoVersionExpiry};
}

std::optional<Version> probe_version(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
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
    if (!in_flight) in_flight = std::make_shared<std::mutex>();
    slot = in_flight;
  }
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
      names.insert(it->second.names.begin(), it->second.names.end());
    }
    before = c.generation_sum(names);
  }

  ProbeOutcome outcome = run_version_probe(path);

  std::lock_guard lock(c.mutex);
  if (c.generation_sum(names) == before) {
    CacheEntry entry;
    entry.names.insert(name);
    if (auto it = c.results.find(key); it != c.results.end()) {
      entry.names.insert(it->second.names.begin(), it->second.names.end());
    }
    for (auto it = c.results.begin(); it != c.results.end();) {
      it = it->first.canonical == key.canonical ? c.results.erase(it) : std::next(it);
    }
    entry.version = outcome.version;
    if (outcome.expiry) entry.expires = Clock::now() + *outcome.expiry;
    c.results.emplace(key, std::move(entry));
  }
  if (auto it = c.in_flight.find(key); it != c.in_flight.end() && it->second == slot) {
    c.in_flight.erase(it);
  }
  return outcome.version;
}

void invalidate_versions(const std::vector<std::string>& names) {
  VersionCache& c = cache();
  std::lock_guard lock(c.mutex);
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
