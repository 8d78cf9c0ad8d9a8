#pragma once

// The workspace change stream (WatchWorkspaceFiles): one hub per watched checkout, shared by
// every stream of it. A hub owns a broadcast ring of the last 64 change batches with a
// publication counter (the batch's sequence), its native watch (none over the watch budget)
// and a watcher task that turns native events into batches. A stream's first item is a resync
// at the counter's value; a stream that falls more than 64 batches behind gets one resync
// item in place of what it missed. The last stream of a checkout ends its watch.
//
// Engine-thread use: publications, streams and the watcher task all run on the service's
// executor (the native watcher's thread only feeds the hub's event intake).

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/workspace/service.h"
#include "engine/wire/rpc_types/workspace_params.h"
#include "engine/wire/rpc_types/workspace_results.h"
#include "platform/fs_events/fs_events.h"
#include "rpc/service.h"
#include "util/notifier.h"

namespace rovedizi::workspace {

using WorkspaceFileChange = rpc_types::WorkspaceChange;
using WorkspaceChangeBatch = rpc_types::WorkspaceChangeBatch;

inline constexpr std::size_t kBroadcastSlots = 64;
inline constexpr std::size_t kEventSlots = 256;

struct WorkspaceWatchHub {
  WorkspaceWatchHub(boost::asio::any_io_executor executor, std::string checkout_id,
                    std::filesystem::path root, const util::CancelToken& parent);

  const std::string checkout_id;
  const std::filesystem::path root;
  const util::CancelToken token;

  std::mutex publication_mutex;
  std::uint64_t counter = 0;              // guarded by publication_mutex
  std::deque<WorkspaceChangeBatch> ring;  // the last batches sent; guarded by publication_mutex
  std::uint64_t sent = 0;                 // batches ever sent; guarded by publication_mutex
  util::Notifier published;               // raised after each send and at cancellation

  std::atomic<std::size_t> subscribers{0};

  std::mutex native_mutex;
  std::unique_ptr<fs_events::Watcher> native;  // guarded by native_mutex

  // Wakes the watcher task (set by it while it runs).
  std::function<void()> wake_watcher;

  // Cancels the hub's token and wakes every waiter.
  void cancel();
};

// Sends one batch: the counter goes up by one and is the batch's sequence. Never fails.
void publish_changes(WorkspaceWatchHub& hub, bool resync_required,
                     std::vector<WorkspaceFileChange> changes);

// The batch an engine move or delete owes the checkout's stream: an applied outcome's change,
// a resync after a partial failure, nothing after another refusal; nothing without a hub.
void publish_mutation_change(WorkspaceFileService& service, const std::string& checkout_id,
                             const rpc_types::WorkspaceMutationResult& outcome);

struct WorkspaceChangeSubscription;

// Resolves the target and attaches to the checkout's hub, making it (and its native watch,
// within the budget) when the checkout is not watched yet. "workspace file service is shutting
// down" once the service's token is cancelled.
boost::asio::awaitable<Handled<std::unique_ptr<WorkspaceChangeSubscription>>>
open_change_subscription(WorkspaceFileServicePtr service, rpc_types::WorkspaceTarget target);

// The stream of a subscription; it releases the subscription when it ends or is dropped.
rpc::RpcStreamPtr watch_changes(std::unique_ptr<WorkspaceChangeSubscription> subscription);

// The hub a subscription is attached to (for tests).
std::shared_ptr<WorkspaceWatchHub> subscription_hub(const WorkspaceChangeSubscription& s);

struct WorkspaceChangeSubscription {
  std::optional<WorkspaceChangeBatch> pending;
  std::uint64_t position = 0;  // the next batch to read, counted in hub.sent
  std::shared_ptr<WorkspaceWatchHub> hub;
  std::weak_ptr<WorkspaceFileService> service;
  bool released = false;
  ~WorkspaceChangeSubscription();
};

// Ends a hub's watch: token cancelled, native watch dropped.
void stop_hub(WorkspaceWatchHub& hub);

}  // namespace rovedizi::workspace
