#pragma once

// The diff-sync loop: follows the registry's chats, resolves each local chat's folder to its
// checkout (remembering identities across transient git failures), writes the checkoutId into the
// chat row, keeps one followed checkout per checkout with its publisher task and live watch, and
// lets go of checkouts no chat uses after the unclaimed grace. A pass runs on every change of
// the chat list, on a wake-up and on the repair tick (which also captures every checkout again).
// An ordinary pass whose changed rows cannot change what the last pass followed (new chats whose
// folders are not there yet, other devices' chats) looks at those rows alone; any other pass,
// and every repair tick, walks every row.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/diffs/service.h"
#include "registry/chat_list.h"
#include "registry/chats.h"
#include "util/watch.h"

namespace rovedizi::diff_sync {

using ChatsSnapshot = std::shared_ptr<const registry::ChatList>;

// One pass over the chats of `snapshot` (none: no chats); `force` re-resolves every identity.
// Never fails. The pass reads the shared snapshot, it copies only the rows it follows.
boost::asio::awaitable<void> sync_pass(DiffSyncServicePtr service, ChatsSnapshot snapshot,
                                       bool force);

// Whether each of `folders` is not there (stat fails, links followed); blocking, for the pool.
// A run of folders next to each other in one parent is answered by one look when the parent
// itself is not there (new chats wait for folders of one parent until their first turn); every
// other folder is looked for on its own.
std::vector<bool> missing_folders(const std::vector<std::string_view>& folders);

// The memoized identity of one working directory, or none.
boost::asio::awaitable<std::optional<CheckoutIdentity>> resolve_checkout_identity(
    DiffSyncServicePtr service, std::string cwd, bool force);

// The publisher of one checkout: waits for a nudge, then for the debounce quiet, then captures
// and publishes; ends when the entry or the service is gone.
boost::asio::awaitable<void> run_checkout_publisher(std::weak_ptr<DiffSyncService> service,
                                                    std::weak_ptr<WatchedCheckout> entry);

// The loop; ends when the chats channel closes, the service goes or its tasks are cancelled.
boost::asio::awaitable<void> run_diff_sync_loop(std::weak_ptr<DiffSyncService> service,
                                                util::WatchReceiver<ChatsSnapshot> chats);

// Builds nothing new: spawns the loop for `service` in its task tracker.
void start_diff_sync_loop(const DiffSyncServicePtr& service,
                          util::WatchReceiver<ChatsSnapshot> chats);

}  // namespace rovedizi::diff_sync
