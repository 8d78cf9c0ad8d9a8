#pragma once

// The diff-sync loop: follows the registry's chats, resolves each local chat's folder to its
// checkout (remembering identities across transient git failures), writes the checkoutId into the
// chat row, keeps one followed checkout per checkout with its publisher task and live watch, and
// lets go of checkouts no chat uses after the unclaimed grace. A pass runs on every change of
// the chat list, on a wake-up and on the repair tick (which also captures every checkout again).

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/diffs/service.h"
#include "registry/chats.h"
#include "util/watch.h"

namespace rovedizi::diff_sync {

// One pass over `chats`; `force` re-resolves every identity. Never fails.
boost::asio::awaitable<void> sync_pass(DiffSyncServicePtr service,
                                       std::vector<registry::Chat> chats, bool force);

// The memoized identity of one working directory, or none.
boost::asio::awaitable<std::optional<CheckoutIdentity>> resolve_checkout_identity(
    DiffSyncServicePtr service, std::string cwd, bool force);

// The publisher of one checkout: waits for a nudge, then for the debounce quiet, then captures
// and publishes; ends when the entry or the service is gone.
boost::asio::awaitable<void> run_checkout_publisher(std::weak_ptr<DiffSyncService> service,
                                                    std::weak_ptr<WatchedCheckout> entry);

using ChatsSnapshot = std::shared_ptr<const std::vector<registry::Chat>>;

// The loop; ends when the chats channel closes, the service goes or its tasks are cancelled.
boost::asio::awaitable<void> run_diff_sync_loop(std::weak_ptr<DiffSyncService> service,
                                                util::WatchReceiver<ChatsSnapshot> chats);

// Builds nothing new: spawns the loop for `service` in its task tracker.
void start_diff_sync_loop(const DiffSyncServicePtr& service,
                          util::WatchReceiver<ChatsSnapshot> chats);

}  // namespace rovedizi::diff_sync
