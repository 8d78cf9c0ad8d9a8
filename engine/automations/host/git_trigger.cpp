/*
 * Turns ref movements in a git repository into automation runs. setup_git_watchers compares the
 * folders the active automations ask for with the running watchers, then spawns or cancels
 * poll_git_refs tasks to match. Each task lists the refs, diffs them against a baseline held in
 * memory and in a state file, and posts the difference to the host. intake_git_event takes such a
 * report, finds the automations whose project is that folder and enqueues an event for each change
 * a trigger matches. Git commands, state files and project lookups go through util::run_blocking,
 * so the coroutines do not block their executor on them.
 */
#include "engine/automations/host/git_trigger.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "engine/automations/filters.h"
#include "engine/automations/host/proc.h"
#include "engine/automations/host/runs.h"
#include "engine/automations/host/tick.h"
#include "engine/checkouts/fs_watch/bridge.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/notifier.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/same_path.h"
#include "util/utf8.h"

namespace rovedizi::automations::triggers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The longest wait between two reads, so a movement the file watch did not report is still found.
constexpr auto kRereadPeriod = 60s;
constexpr auto kSettle = 2s;

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kRemotes = "refs/remotes/";
constexpr std::string_view kTags = "refs/tags/";

// The interval as text that can be compared: 15 gives "15" and no interval "none", so turning
// fetching on or off also counts as a change in setup_git_watchers.
std::string fingerprint_of(const std::optional<std::uint32_t>& fetch_minutes) {
  return fetch_minutes ? std::to_string(*fetch_minutes) : std::string("none");
}

// The baseline a state file holds: one JSON object of texts.
std::optional<RefMap> read_state(const fs::path& file) {
  // All or nothing: an unreadable file, broken JSON or one value that is no text gives none, and
  // the watcher then records the next listing without reporting anything. An empty object is a
  // valid baseline, against which each listed branch and tag is new.
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  auto value = util::json_parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  RefMap refs;
  for (const auto& [key, v] : value->as_object()) {
    if (!v.is_string()) return std::nullopt;
    refs.emplace(std::string(key), std::string(v.as_string()));
  }
  return refs;
}

std::string state_text(const RefMap& refs) {
  json::object o;
  for (const auto& [ref, sha] : refs) o[ref] = sha;
  return util::json_compact(o);
}

// Wake-ups from the file watch, posted to the watcher's executor.
struct Wakes {
  explicit Wakes(asio::any_io_executor executor) : notifier(std::move(executor)) {}
  // Remembers a wake-up that comes while the watcher is busy with a fetch or a listing; the loop
  // tests it before it sleeps.
  bool pending = false;
  util::Notifier notifier;
};

// Where the watched folders of the active automations' git triggers stand, with the shortest
// fetch interval any of them asks for.
std::map<std::string, std::optional<std::uint32_t>> desired_git_watchers(AutomationHost& host) {
  std::map<std::string, std::optional<std::uint32_t>> desired;
  const DefsFile defs = host.defs();
  for (const auto& automation : defs.automations) {
    if (!is_active(defs, automation)) continue;
    // Looked up at the first git trigger and reused for the rest, so automations without one cost
    // no lookup.
    std::optional<ProjectInfo> project;
    for (const auto& trigger : automation.triggers) {
      const auto* git = std::get_if<GitTrigger>(&trigger);
      if (git == nullptr) continue;
      if (!project) project = host.hooks().project_of(automation.projectId);
      if (!project) break;
      // Indexing creates the entry even when no interval is set, so the folder is still watched,
      // only without fetches. Projects that share a folder text share one watcher.
      auto& slot = desired[project->folder];
      // Zero counts as not set. Triggers asking for 30, 0 and 10 minutes leave 10 in the slot.
      if (git->fetchIntervalMinutes && *git->fetchIntervalMinutes > 0)
        slot = slot ? std::min(*slot, *git->fetchIntervalMinutes) : *git->fetchIntervalMinutes;
    }
  }
  return desired;
}

// Equal as paths, or as canonical paths when both resolve.
bool same_folder(const std::string& a, const std::string& b) {
  return util::same_lexical_path(a, b) || util::same_resolved_path(a, b);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_ref_line(std::string_view line) {
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string ref(line.substr(0, blank));
  // refs/remotes/origin/HEAD is normally a symbolic ref to the remote's default branch; keeping it
  // would report each movement of that branch twice.
  if (ref.ends_with("/HEAD")) return std::nullopt;
  return std::make_pair(std::move(ref), std::string(util::trim(line.substr(blank + 1))));
}

RefMap parse_refs(std::string_view output) {
  RefMap refs;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    // A last line without a newline is still parsed; start then passes the size and ends the loop.
    if (end == std::string_view::npos) end = output.size();
    if (auto parsed = parse_ref_line(output.substr(start, end - start)))
      refs.insert_or_assign(std::move(parsed->first), std::move(parsed->second));
    start = end + 1;
  }
  return refs;
}

std::vector<RefChange> ref_changes(const RefMap& before, const RefMap& after) {
  std::vector<RefChange> changes;
  // Only the refs in `after` are walked, so a deleted ref is never seen here.
  for (const auto& [ref, sha] : after) {
    auto old = before.find(ref);
    if (old != before.end() && old->second == sha) continue;
    RefChange change{ref, {}, sha, 0, RefKind::Branch};
    if (ref.starts_with(kHeads)) {
      change.name = ref.substr(kHeads.size());
    } else if (ref.starts_with(kRemotes)) {
      change.name = ref.substr(kRemotes.size());
      change.kind = RefKind::Remote;
    } else if (ref.starts_with(kTags)) {
      if (old != before.end()) continue;  // a tag that moved is no new tag
      change.name = ref.substr(kTags.size());
      change.kind = RefKind::Tag;
      change.event = 1;
    } else {
      continue;
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

fs::path state_file_path(const fs::path& folder, std::string_view kind, std::string_view key) {
  // The key may be a folder path with separators, so its hash goes into the file name instead. The
  // same text gives the same file, which is how a restarted watcher finds its baseline.
  const std::string text = util::utf8_lossy(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return folder / fmt::format("{}-{}.json", kind, hex);
}

bool change_matches(const GitTrigger& trigger, const RefChange& change) {
  if (std::find(trigger.events.begin(), trigger.events.end(), change.event) == trigger.events.end())
    return false;
  // False for an empty list, so each kind below must decide for itself what no patterns mean.
  auto any = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
      return filters::glob_match(pattern, change.name);
    });
  };
  switch (change.kind) {
    case RefKind::Tag:
      return trigger.tags.empty() || any(trigger.tags);
    case RefKind::Remote:
      return any(trigger.branches);
    case RefKind::Branch:
      if (trigger.branches.empty()) return !change.name.starts_with("rovedizi/");
      return any(trigger.branches);
  }
  return false;
}

asio::awaitable<void> poll_git_refs(std::weak_ptr<AutomationHost> host, std::string repo,
                                    fs::path state_file,
                                    std::optional<std::chrono::minutes> fetch_interval) {
  using namespace asio::experimental::awaitable_operators;
  // The host is held weakly, so a watcher does not keep it alive, and the other arguments are
  // taken by value because the coroutine outlives its caller's locals.
  auto executor = co_await asio::this_coro::executor;
  // A linked worktree shares its branches and tags with the main repository, so the common
  // directory is the one to watch. Git may print it relative to the repository, hence the absolute
  // format.
  auto locate = [repo]() -> std::optional<fs::path> {
    auto out =
        proc::git("git", {"rev-parse", "--path-format=absolute", "--git-common-dir"}, repo, 10s);
    if (!out) return std::nullopt;
    fs::path dir(std::string(util::trim(*out)));
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
  };
  std::optional<fs::path> common = co_await util::run_blocking(locate);
  if (!common) {
    spdlog::warn("automations: not a git repository; git trigger idle repo={}", repo);
    co_return;
  }

  auto wakes = std::make_shared<Wakes>(executor);
  // The callback touches no state itself: it posts to the watcher's executor, where the loop also
  // runs. Its weak pointer makes a wake-up that arrives after the watcher ended do nothing.
  auto registering = [dir = *common, executor, weak = std::weak_ptr<Wakes>(wakes)] {
    return fs_watch::watch_refs(*fs_watch::WatchBridge::process(), dir, [executor, weak] {
      asio::post(executor, [weak] {
        auto w = weak.lock();
        if (!w) return;
        w->pending = true;
        w->notifier.notify_all();
      });
    });
  };
  // Registered before the first listing, so a ref that moves in between is either in that listing
  // or raises a wake-up.
  fs_watch::WatchHandle watch = co_await util::run_blocking(registering);
  auto reading = [state_file] { return read_state(state_file); };
  std::optional<RefMap> baseline = co_await util::run_blocking(reading);

  asio::steady_timer timer(executor);
  // Due at once, so changes made since the state was saved are found on the first pass.
  Clock::time_point next_read = Clock::now();
  std::optional<Clock::time_point> next_fetch;
  if (fetch_interval) next_fetch = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    const bool fetch_due = next_fetch && *next_fetch <= now;
    const bool read_due = next_read <= now;
    if (!fetch_due && !read_due && !wakes->pending) {
      timer.expires_at(next_fetch ? std::min(next_read, *next_fetch) : next_read);
      // Whichever comes first ends the wait; the next pass works out afresh what is due.
      co_await (timer.async_wait(asio::use_awaitable) || wakes->notifier.wait());
      continue;
    }
    if (fetch_due) {
      // Counted from the start of the pass and set before the fetch, so a failed fetch waits its
      // turn too. With a 10 minute interval, a fetch that takes 4 minutes is followed by the next
      // after 6 more.
      next_fetch = now + *fetch_interval;
      auto fetching = [repo] {
        return proc::git("git", {"fetch", "--all", "--prune", "--quiet"}, repo, 300s);
      };
      auto fetched = co_await util::run_blocking(fetching);
      if (!fetched)
        spdlog::debug("automations: background fetch failed repo={} error={}", repo,
                      to_string(fetched.error()));
    } else if (!read_due) {
      // A burst of ref updates (a fetch, a rebase) becomes one read.
      timer.expires_after(kSettle);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Cleared before the listing, not after it: a ref that moves while git runs sets it again and
    // gets a pass of its own.
    wakes->pending = false;
    // Set before the outcome is known, so a failing listing is not repeated in a tight loop.
    next_read = Clock::now() + kRereadPeriod;

    auto listing = [repo] {
      return proc::git("git",
                       {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads",
                        "refs/remotes", "refs/tags"},
                       repo, 30s);
    };
    auto listed = co_await util::run_blocking(listing);
    if (!listed) {
      spdlog::debug("automations: reading refs failed repo={} error={}", repo,
                    to_string(listed.error()));
      // The baseline stays as it was, so the next listing that succeeds still reports what moved
      // meanwhile.
      continue;
    }
    RefMap refs = parse_refs(*listed);
    // Without a baseline the refs are only recorded; otherwise the first watch of a repository
    // would report all its existing branches and tags.
    if (baseline) {
      auto changes = ref_changes(*baseline, refs);
      if (!changes.empty()) {
        auto held = host.lock();
        // Ends before the new state is saved, so the next start finds these changes again.
        if (!held) co_return;
        held->post_git_report(GitRefsReport{repo, std::move(changes)});
      }
    }
    // Compares the whole maps, so deletions and moved tags are saved although they are not
    // reported. A branch deleted and later made again therefore counts as new.
    if (!baseline || *baseline != refs) {
      auto saving = [state_file, text = state_text(refs)]() -> std::error_code {
        std::error_code ec;
        util::create_private_dirs(state_file.parent_path(), ec);
        if (ec) return ec;
        auto written = util::write_file_atomic(state_file, text, 0600);
        return written ? std::error_code{} : written.error();
      };
      if (auto failed = co_await util::run_blocking(saving))
        spdlog::warn("automation trigger state not saved path={} error={}", state_file.string(),
                     failed.message());
    }
    // Moves on even when saving failed: this watcher does not report the same changes twice, but a
    // restart compares with the older file.
    baseline = std::move(refs);
  }
}

asio::awaitable<void> setup_git_watchers(AutomationHostPtr host) {
  auto planning = [&] { return desired_git_watchers(*host); };
  auto desired = co_await util::run_blocking(planning);
  // Nothing below suspends, so no other task on the engine thread can change the map between the
  // two loops.
  auto& watchers = host->git_watchers();
  for (auto it = watchers.begin(); it != watchers.end();) {
    auto wanted = desired.find(it->first);
    // A changed interval, say "10" to "5", drops the entry here, and the loop below starts the
    // watcher anew.
    if (wanted == desired.end() || fingerprint_of(wanted->second) != it->second.fingerprint) {
      host->watchers().cancel_task(it->second.task);
      it = watchers.erase(it);
    } else {
      ++it;
    }
  }
  const fs::path folder = trigger_state_folder(host->paths().folder);
  for (const auto& [repo, fetch] : desired) {
    if (watchers.contains(repo)) continue;
    std::optional<std::chrono::minutes> interval;
    if (fetch) interval = std::chrono::minutes(*fetch);
    // The state file depends on the folder alone, so a watcher restarted for a new interval goes
    // on from the saved baseline.
    auto task = poll_git_refs(host, repo, state_file_path(folder, "git", repo), interval);
    const auto id = host->watchers().spawn(std::move(task), "git trigger watcher");
    if (id == 0) co_return;  // shutting down
    // A watcher that ended by itself keeps its entry, so later passes do not restart it.
    watchers[repo] = AutomationHost::GitWatcher{fingerprint_of(fetch), id};
  }
}

asio::awaitable<void> intake_git_event(AutomationHostPtr host, GitRefsReport report) {
  auto matching = [&] {
    std::vector<Automation> out;
    const DefsFile defs = host->defs();
    for (const auto& automation : defs.automations) {
      if (!is_active(defs, automation)) continue;
      auto project = host->hooks().project_of(automation.projectId);
      if (project && same_folder(project->folder, report.repo)) out.push_back(automation);
    }
    return out;
  };
  const std::vector<Automation> automations = co_await util::run_blocking(matching);
  // Taken once, so all events of one report carry the same time.
  const Instant now = host->now();
  for (const auto& automation : automations) {
    for (const auto& trigger : automation.triggers) {
      const auto* git = std::get_if<GitTrigger>(&trigger);
      if (git == nullptr) continue;
      // Two triggers of one automation that match the same change each enqueue an event, with the
      // same eventId.
      for (const auto& change : report.changes) {
        if (!change_matches(*git, change)) continue;
        FiredEvent event;
        event.trigger.kind = "git";
        event.trigger.label = change.event == 1
                                  ? "tag " + change.name + " created"
                                  : change.name + " updated (" + change.sha.substr(0, 7) + ")";
        // Built from ref and object id, as in git:refs/heads/main:a2, so a branch that returns to
        // an earlier commit repeats an id.
        event.trigger.eventId = "git:" + change.ref + ":" + change.sha;
        event.trigger.firedAt = now;
        // For a tag this holds the tag's name.
        event.vars["branch"] = change.name;
        event.vars["sha"] = change.sha;
        event.vars["ref"] = change.ref;
        event.baseRef = change.sha;
        event.watchRef = change.ref;
        auto firing = enqueue_event_runs(host, automation, std::move(event));
        // Awaited one at a time, in report order within a trigger; a failure is logged and the
        // remaining changes still get their turn.
        auto fired = co_await std::move(firing);
        if (!fired)
          spdlog::warn("git-triggered run failed to fire automation={} error={}", automation.id,
                       to_string(fired.error()));
      }
    }
  }
}

}  // namespace rovedizi::automations::triggers
