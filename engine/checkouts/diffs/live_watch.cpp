/*
 * Decides whether a checkout's folders are few enough to watch recursively, registers the watches
 * away from the executor, and turns their events into nudges for the checkout's publisher.
 * watch_tree_live holds the service and the entry strongly only while it copies what it needs, so
 * neither a slow walk nor a registered callback keeps them alive. The handles end up in the entry
 * and share its lifetime.
 */
#include "engine/checkouts/diffs/live_watch.h"

#include <deque>
#include <vector>

#include <boost/asio/post.hpp>

#include <spdlog/spdlog.h>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/names.h"
#include "util/blocking.h"

namespace rovedizi::diff_sync {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Walks breadth first and stops at the first folder over the limit. `path` itself is not counted:
// 8000 folders below it give false, the 8001st gives true. A folder that cannot be opened counts,
// but its contents do not.
bool tree_too_large(const fs::path& path) {
  std::deque<fs::path> queue{path};
  std::size_t count = 0;
  while (!queue.empty()) {
    fs::path folder = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // is_directory follows links, so a link to a folder passes the first test; the second drops
      // it, which also keeps the walk out of link cycles.
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      if (++count > kLiveWatchDirectoryLimit) return true;
      queue.push_back(it->path());
    }
  }
  return false;
}

asio::awaitable<void> watch_tree_live(std::weak_ptr<DiffSyncService> weak_service,
                                      std::weak_ptr<WatchedCheckout> weak_entry) {
  auto service = weak_service.lock();
  auto entry = weak_entry.lock();
  if (!service || !entry) co_return;
  auto bridge =
      service->config().bridge ? service->config().bridge : fs_watch::WatchBridge::process();
  const fs::path root = entry->identity.root;
  const fs::path git_dir = entry->identity.git_dir;
  std::weak_ptr<Nudge> nudge = entry->nudge;
  auto executor = service->executor();
  // Released before the blocking work; the entry is looked up again afterwards, and if it is gone
  // the new handles go with this coroutine.
  entry.reset();
  service.reset();

  auto registering = [root, git_dir, bridge, nudge, executor, weak_service] {
    std::vector<fs::path> folders;
    const bool root_watched = !tree_too_large(root);
    if (root_watched) {
      folders.push_back(root);
    } else {
      spdlog::info(
          "diff-sync: tree too large to watch live; watching the git dir, edits ride the repair "
          "tick path={}",
          root.string());
    }
    // A git folder inside a watched root is already covered by the recursive watch. Under a root
    // that is too large it gets a watch of its own.
    const bool inside = root_watched && repos::path_starts_with(git_dir, root);
    if (!inside && !tree_too_large(git_dir)) folders.push_back(git_dir);
    std::vector<fs_watch::WatchHandle> handles;
    for (const auto& folder : folders) {
      auto callback = [nudge, executor, weak_service](const fs_events::Event& event) {
        // A capture reads the checkout too, so nudging on reads would let one capture set off the
        // next.
        if (event.kind == fs_events::EventKind::Access) return;
        asio::post(executor, [nudge, weak_service] {
          auto target = nudge.lock();
          auto owner = weak_service.lock();
          if (target && owner) target->send(owner->now());
        });
      };
      handles.push_back(bridge->watch(repos::canonical_or_same(folder), true, std::move(callback)));
    }
    return handles;
  };
  auto handles = co_await util::run_blocking(registering);
  if (auto alive = weak_entry.lock()) alive->registrations = std::move(handles);
}

}  // namespace rovedizi::diff_sync
