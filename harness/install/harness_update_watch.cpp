// The update watcher: the periodic checks for updates of every listed agent and, between them,
// the look at each agent's program on disk that checks again at once when it changed.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "harness/install/harness_updater.h"
#include "util/blocking.h"
#include "util/time.h"

namespace rovedizi::harness::install {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Resolves links first, so a link pointed at another file changes the fingerprint even when size
// and time agree. A missing or unreadable program gives nullopt. The time is in nanoseconds: 2 s
// and 5 ns become 2000000005.
std::optional<HarnessUpdater::Fingerprint> HarnessUpdater::Fingerprint::of(
    const fs::path& program) {
  std::error_code ec;
  auto canonical = fs::canonical(program, ec);
  struct stat st {};
  if (ec || ::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  return Fingerprint{
      canonical, static_cast<std::uintmax_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Does nothing on a second call or once the updater is stopping, so at most one periodic task
// runs.
void HarnessUpdater::start_watcher() {
  if (watcher_started_ || stopping_) return;
  watcher_started_ = true;
  tasks_.spawn(run_periodic_checks(shared_from_this()), "harness update watcher");
}

void HarnessUpdater::spawn_cli_change_pass() {
  tasks_.spawn(
      [](std::shared_ptr<HarnessUpdater> self) -> asio::awaitable<void> {
        auto pass = self->watch_cli_files();
        co_await std::move(pass);
      }(shared_from_this()),
      "harness CLI change pass");
}

// Looks only at agents with a fingerprint from an earlier check_harness; one that has none waits
// for the periodic sweep.
asio::awaitable<void> HarnessUpdater::watch_cli_files() {
  auto self = shared_from_this();
  struct Candidate {
    HarnessKind kind;
    Fingerprint known;
  };
  std::vector<Candidate> candidates;
  for (auto kind : settings_.agents) {
    if (!listed(kind) || prefs_.policy_of(kind) == UpdatePolicy::Off || updating(kind)) continue;
    if (entry(kind).phase == "checking") continue;
    if (auto it = fingerprints_.find(kind.index()); it != fingerprints_.end())
      candidates.push_back({kind, it->second});
  }
  auto source = settings_.source;
  // A scan that breaks off changes nothing: the pass checks no agent, and the periodic task
  // goes on to its next wait.
  auto scan = [candidates, source]() -> std::vector<HarnessKind> {
    std::vector<HarnessKind> changed;
    try {
      for (const auto& c : candidates) {
        auto path = source.executable(c.kind);
        if (!path) continue;
        auto now = Fingerprint::of(*path);
        // A program that has vanished gives no fingerprint and does not count as changed.
        if (now && !(*now == c.known)) changed.push_back(c.kind);
      }
    } catch (const std::exception&) {
      return {};
    }
    return changed;
  };
  auto scanning = util::run_blocking(scan);
  auto changed = co_await std::move(scanning);
  for (auto kind : changed) {
    spdlog::info("agent CLI changed on disk; checking for updates harness={}", kind.wire_name());
    // The check stores the new fingerprint once the version probe succeeds. Until then the next
    // pass finds the same change again.
    auto check = check_one(kind);
    co_await std::move(check);
  }
}

asio::awaitable<void> HarnessUpdater::run_periodic_checks(std::shared_ptr<HarnessUpdater> self) {
  using namespace std::chrono_literals;
  auto backoff = std::chrono::seconds(300);
  for (;;) {
    auto sweep = self->check_all();
    auto statuses = co_await std::move(sweep);
    bool failed = std::any_of(statuses.begin(), statuses.end(),
                              [](const auto& s) { return s.phase == "failed"; });
    std::chrono::seconds delay;
    // Failed sweeps wait 300 s, then 600, 1200 and so on up to 21600; one sweep without a failure
    // resets this.
    if (failed) {
      delay = backoff;
      backoff = std::min(backoff * 2, std::chrono::seconds(21600));
    } else {
      backoff = std::chrono::seconds(300);
      // The clock's remainder is 0 to 1799, so the wait is 21601 to 23400 s.
      delay = std::chrono::seconds(21601 + std::abs(util::now_unix_ms()) % 1800);
    }
    auto deadline = std::chrono::steady_clock::now() + delay;
    for (;;) {
      // Sleeps in slices of at most 300 s. A delay of 700 s wakes at 300 and 600 for a file pass
      // and at 700 for the next sweep.
      asio::steady_timer timer(self->executor_,
                               std::min(deadline, std::chrono::steady_clock::now() + 300s));
      co_await timer.async_wait(asio::use_awaitable);  // cancelled by stop: the task ends
      if (std::chrono::steady_clock::now() >= deadline) break;
      auto pass = self->watch_cli_files();
      co_await std::move(pass);
    }
  }
}

}  // namespace rovedizi::harness::install
