/*
 * Turns raw file events below one root into batches of changes published to a hub. run_watcher
 * pops reports from the intake into a burst, waits for quiet or the time limit, and hands the
 * burst to normalize_burst, which filters paths and folds the events into a table keyed by path.
 * Between steps the task sleeps on the WatcherWake timer; a waker only cancels that sleep, and the
 * loop then reads the clock, the token and the intake afresh. The hub is held weakly, so a watcher
 * ends when its hub is gone.
 */
#include "engine/checkouts/workspace/watcher.h"

#include <algorithm>
#include <map>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/checkouts/workspace/paths.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using fs_events::EventKind;
using fs_events::ModifyKind;
using fs_events::RenameMode;
using rpc_types::ChangeKind;

struct WatcherWake {
  explicit WatcherWake(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  asio::any_io_executor executor() { return timer.get_executor(); }
};

std::shared_ptr<WatcherWake> make_watcher_wake(asio::any_io_executor executor) {
  return std::make_shared<WatcherWake>(std::move(executor));
}

std::function<void()> thread_safe_waker(std::shared_ptr<WatcherWake> wake) {
  std::weak_ptr<WatcherWake> weak = wake;
  auto executor = wake->executor();
  return [weak, executor] {
    // Asio timers are not thread-safe, so the cancel is posted to the timer's own executor instead
    // of made on the calling thread. The weak pointer lets a waker outlive the watcher: a late
    // call then does nothing.
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) w->timer.cancel();
    });
  };
}

void wake_now(WatcherWake& wake) {
  wake.timer.cancel();
}

std::optional<std::string> relative_event_path(const fs::path& root, const fs::path& path) {
  if (!path_within(path, root)) return std::nullopt;
  fs::path rest = path.lexically_relative(root);
  if (rest.empty() || rest == ".") return std::nullopt;
  std::string generic = rest.generic_string();
  if (has_git_component(generic)) return std::nullopt;
  auto text = relative_path_text(rest);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::optional<std::string> watchable_event_path(const fs::path& root, const fs::path& path) {
  auto text = relative_event_path(root, path);
  if (text && is_save_sibling(*text)) return std::nullopt;
  return text;
}

namespace {

int precedence(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::modified:
      return 0;
    case ChangeKind::created:
      return 1;
    case ChangeKind::renamed:
      return 2;
    case ChangeKind::removed:
      return 3;
  }
  return 0;
}

void merge(std::map<std::string, WorkspaceFileChange>& table, WorkspaceFileChange change) {
  auto it = table.find(change.path);
  if (it == table.end()) {
    table.emplace(change.path, std::move(change));
    return;
  }
  // A later event replaces the held one when its precedence is at least as high, so created then
  // modified stays created, and renamed then modified keeps its oldPath. Removed then created is
  // the exception: it ends as created although 1 is below 3, because the file exists again.
  auto& held = it->second;
  if (held.kind == ChangeKind::modified ||
      (held.kind == ChangeKind::removed && change.kind == ChangeKind::created) ||
      precedence(change.kind) >= precedence(held.kind))
    held = std::move(change);
}

ChangeKind kind_of(const fs_events::Event& event) {
  switch (event.kind) {
    case EventKind::Create:
      return ChangeKind::created;
    case EventKind::Remove:
      return ChangeKind::removed;
    case EventKind::Modify:
      if (event.modify == ModifyKind::Name) {
        // Half of a rename is judged from this path's side: To means it appeared, From that it
        // went away.
        if (event.rename == RenameMode::To) return ChangeKind::created;
        if (event.rename == RenameMode::From) return ChangeKind::removed;
      }
      return ChangeKind::modified;
    default:
      return ChangeKind::modified;
  }
}

}  // namespace

NormalizedBurst normalize_burst(const fs::path& root,
                                const std::vector<fs_watch::IntakeItem>& items, bool overflowed) {
  NormalizedBurst out;
  out.resync_required = overflowed;
  std::map<std::string, WorkspaceFileChange> table;
  for (const auto& item : items) {
    const auto* event = std::get_if<fs_events::Event>(&item.report);
    if (!event) {
      out.resync_required = true;
      continue;
    }
    if (event->kind == EventKind::Access) continue;
    if (event->rescan) out.resync_required = true;
    if (event->kind == EventKind::Modify && event->modify == ModifyKind::Name &&
        event->rename == RenameMode::Both && event->paths.size() >= 2) {
      // The source is not filtered for save siblings, because a rename from such a sibling onto a
      // file is how a save shows up here: it becomes a plain modified on the destination, without
      // an oldPath.
      auto source = relative_event_path(root, event->paths.front());
      auto destination = watchable_event_path(root, event->paths.back());
      if (!source || !destination) continue;
      WorkspaceFileChange change;
      change.path = *destination;
      if (is_save_sibling(*source)) {
        change.kind = ChangeKind::modified;
      } else {
        change.kind = ChangeKind::renamed;
        change.oldPath = *source;
      }
      // Assigned without merge, so the rename overrides whatever the burst held for the
      // destination; events after it are merged against it.
      table[*destination] = std::move(change);
      continue;
    }
    ChangeKind kind = kind_of(*event);
    for (const auto& path : event->paths) {
      auto relative = watchable_event_path(root, path);
      if (!relative) continue;
      WorkspaceFileChange change;
      change.kind = kind;
      change.path = *relative;
      merge(table, std::move(change));
    }
  }
  for (auto& [path, change] : table) out.changes.push_back(std::move(change));
  return out;
}

asio::awaitable<void> run_watcher(std::weak_ptr<WorkspaceWatchHub> weak,
                                  std::shared_ptr<fs_watch::EventIntake> intake,
                                  std::shared_ptr<WatcherWake> wake, bool native_watch,
                                  WatcherSettings settings) {
  using Clock = std::chrono::steady_clock;
  util::CancelToken token;
  fs::path root;
  std::string checkout_id;
  {
    // The hub is locked for this block only. Holding it across the waits below would keep it
    // alive, and the watcher would never see it gone.
    auto hub = weak.lock();
    if (!hub) co_return;
    token = hub->token.child();
    root = hub->root;
    checkout_id = hub->checkout_id;
    std::weak_ptr<WatcherWake> weak_wake = wake;
    hub->wake_watcher = [weak_wake] {
      if (auto w = weak_wake.lock()) wake_now(*w);
    };
  }
  // Closes the intake's receiver on each way out, including a coroutine frame destroyed while
  // suspended.
  struct Closer {
    std::shared_ptr<fs_watch::EventIntake> intake;
    ~Closer() { intake->close_receiver(); }
  } closer{intake};

  auto next_repair = settings.now() + settings.repair_period;
  std::vector<fs_watch::IntakeItem> burst;
  Clock::time_point burst_start{}, quiet_until{};
  auto publish = [&](bool resync, std::vector<WorkspaceFileChange> changes) {
    auto hub = weak.lock();
    if (!hub) return false;
    publish_changes(*hub, resync, std::move(changes));
    return true;
  };

  for (;;) {
    if (token.cancelled()) co_return;
    auto now = settings.now();
    if (burst.empty()) {
      if (intake->take_overflow_notice()) {
        // The resync published here covers this overflow; a flag left set would make the next
        // burst ask for another.
        intake->overflow().store(false);
        spdlog::trace("workspace file watcher overflow requested resync checkout_id={}",
                      checkout_id);
        if (!publish(true, {})) co_return;
        continue;
      }
      if (now >= next_repair) {
        intake->overflow().store(false);
        spdlog::trace("workspace file watcher repair requested resync checkout_id={}", checkout_id);
        if (!publish(true, {})) co_return;
        next_repair = settings.now() + settings.repair_period;
        continue;
      }
      if (native_watch) {
        if (auto item = intake->try_pop()) {
          // Measured from the arrival, not from this pop, so time spent in the intake counts. With
          // the defaults, an event that arrived 950 ms ago leaves 50 ms, and quiet_until is set 50
          // ms ahead instead of 100.
          burst_start = item->arrived;
          burst.push_back(std::move(*item));
          auto remaining = settings.burst_limit - (settings.now() - burst_start);
          quiet_until = settings.now() + std::min<Clock::duration>(remaining, settings.quiet);
          continue;
        }
        if (intake->ended()) co_return;
      }
    } else {
      auto elapsed = now - burst_start;
      // Tested before popping, so a steady stream of events cannot keep a burst open; what is
      // still queued starts the next one.
      bool closed = elapsed >= settings.burst_limit;
      if (!closed) {
        if (auto item = intake->try_pop()) {
          burst.push_back(std::move(*item));
          auto remaining = settings.burst_limit - (settings.now() - burst_start);
          quiet_until = settings.now() + std::min<Clock::duration>(remaining, settings.quiet);
          continue;
        }
        if (intake->ended()) co_return;  // the burst is discarded
        closed = now >= quiet_until;
      }
      if (closed) {
        bool overflowed = intake->overflow().exchange(false);
        auto normalized = normalize_burst(root, burst, overflowed);
        auto burst_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(settings.now() - burst_start);
        spdlog::trace(
            "workspace file watcher normalized event burst checkout_id={} event_count={} "
            "change_count={} resync_required={} burst_ms={}",
            checkout_id, burst.size(), normalized.changes.size(), normalized.resync_required,
            burst_ms.count());
        burst.clear();
        if (normalized.resync_required || !normalized.changes.empty()) {
          if (!publish(normalized.resync_required, std::move(normalized.changes))) co_return;
        }
        continue;
      }
    }
    auto until = burst.empty() ? next_repair : std::min(next_repair, quiet_until);
    // The wait is measured on the watcher's clock, which tests may run ahead of the timer's.
    wake->timer.expires_after(until - settings.now());
    // A cancelled wait is the normal wake-up, and as_tuple returns its error as a value instead of
    // throwing out of the loop.
    co_await wake->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace rovedizi::workspace
