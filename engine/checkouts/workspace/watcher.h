#pragma once

// The workspace file watcher: one task per change hub that debounces native events into bursts
// (closed after 100 ms of quiet, at the latest a second after the first event arrived),
// normalises each burst into at most one change per path, sorted, and publishes it; it also
// publishes a resync after an intake overflow, after a watch error and every repair period.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/fs_watch/intake.h"
#include "engine/checkouts/workspace/change_hub.h"

namespace rovedizi::workspace {

// `path` relative to `root` as "/"-joined text; none outside the root, for the root itself, for
// a path with a .git component and for one that is not UTF-8.
std::optional<std::string> relative_event_path(const std::filesystem::path& root,
                                               const std::filesystem::path& path);
// The same, and none for a save's temporary sibling.
std::optional<std::string> watchable_event_path(const std::filesystem::path& root,
                                                const std::filesystem::path& path);

struct NormalizedBurst {
  std::vector<WorkspaceFileChange> changes;  // sorted by path, one per path
  bool resync_required = false;
};

// A closed burst as one batch's content.
NormalizedBurst normalize_burst(const std::filesystem::path& root,
                                const std::vector<fs_watch::IntakeItem>& items, bool overflowed);

struct WatcherSettings {
  std::chrono::milliseconds repair_period{std::chrono::seconds(120)};
  std::chrono::milliseconds quiet{100};
  std::chrono::milliseconds burst_limit{1000};
  // The watcher's clock: bursts and the repair period are measured on it (tests run it ahead
  // and wake the watcher).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// What wakes a watcher task: a timer on the engine's executor.
struct WatcherWake;
std::shared_ptr<WatcherWake> make_watcher_wake(boost::asio::any_io_executor executor);
// Wakes the task from any thread (the intake's wake function).
std::function<void()> thread_safe_waker(std::shared_ptr<WatcherWake> wake);
// Wakes the task; engine thread only.
void wake_now(WatcherWake& wake);

// Runs until the hub's token is cancelled, the hub is gone or (with a native watch) the
// intake's senders are all gone.
boost::asio::awaitable<void> run_watcher(std::weak_ptr<WorkspaceWatchHub> hub,
                                         std::shared_ptr<fs_watch::EventIntake> intake,
                                         std::shared_ptr<WatcherWake> wake, bool native_watch,
                                         WatcherSettings settings);

}  // namespace rovedizi::workspace
