#pragma once

// The spaces service: one loop for the life of the engine that keeps one stamper task per
// space of this device (each stamps its space's git identity about 500 ms after its last poke),
// pokes every stamper on each tick (every 120 seconds, the first at once), and on every tick
// but the first sweeps out this device's chats whose space no longer exists. Each stamper is
// also poked by a watch of its folder's ".git" entry, so a repository made or removed there is
// stamped within the debounce.
//
// Engine-thread use: the loop, the stampers and every member run on the executor given to
// `start_service`. The loop and the stampers hold the service weakly and end when it is gone,
// when it is stopped, or (the loop) when the spaces list's sender closes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/spaces/space_git.h"
#include "registry/chats.h"
#include "registry/handle.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::spaces {

// Whether the registry takes part in sync (a registry room exists) and, if so, whether that
// room has completed a sync with the edge server since the engine started.
struct RegistrySyncState {
  bool room_exists = false;
  bool synced_this_boot = false;
};

struct SpaceServiceConfig {
  std::string device_id;
  registry::RegistryHandle registry;
  // Read before every orphan sweep; empty reads as a registry that is only local.
  std::function<RegistrySyncState()> sync_state;
  std::chrono::milliseconds tick{std::chrono::seconds(120)};
  std::chrono::milliseconds debounce{500};
  // How long the work of a deleted worktree is kept in its repository (checked once a day).
  std::chrono::hours discarded_kept{24 * 30};
};

class SpaceService : public std::enable_shared_from_this<SpaceService> {
 public:
  // Builds the service and starts its loop at once, following `spaces`, the registry's live list
  // of spaces rows. Call on the executor's thread.
  static std::shared_ptr<SpaceService> start_service(
      boost::asio::any_io_executor executor, SpaceServiceConfig config,
      util::WatchReceiver<std::vector<registry::Space>> spaces);

  // Ends the loop and every stamper, then waits until they have ended.
  boost::asio::awaitable<void> stop();

  // The spaces that have a stamper, and the folder each stamps.
  std::map<std::string, std::string> stampers() const;

  // Brings the stampers in line with `spaces`: one per space of this device, new ones poked
  // once; stampers of spaces no longer listed end. An existing stamper keeps its folder.
  void sync_stampers(const std::vector<registry::Space>& spaces);

  // True once the folder git watch of the space's stamper is live (for tests).
  bool git_watch_armed(const std::string& space_id) const;

  // Pokes every stamper once.
  void poke_all();

  // Deletes this device's chats whose space is not among the registry's spaces rows, unless the
  // registry syncs and has not completed a sync this boot. Returns the number deleted.
  std::size_t sweep_orphans();

  // Drops, in the repository of each git space of this device, the work of deleted worktrees
  // kept longer than `discarded_kept`; at most once a day unless `now_due`.
  void prune_discarded(bool now_due = false);

  ~SpaceService();

 private:
  struct Stamper;
  SpaceService(boost::asio::any_io_executor executor, SpaceServiceConfig config);

  boost::asio::any_io_executor executor_;
  SpaceServiceConfig config_;
  std::shared_ptr<RootCommitCache> roots_ = std::make_shared<RootCommitCache>();
  std::map<std::string, std::shared_ptr<Stamper>> stampers_;
  util::TaskTracker tasks_;
  std::vector<registry::Space> spaces_;  // the latest list the loop saw
  std::optional<std::chrono::steady_clock::time_point> pruned_at_;
};

}  // namespace rovedizi::spaces
