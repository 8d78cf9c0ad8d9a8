#pragma once

// The live watch of a followed checkout: file-system watches on its working tree and its git
// folder that nudge the checkout's publisher on every change but a read. A tree of more than 8000
// directories is not watched live (only its git folder, so commits, staging and branch changes
// are still seen at once); its edits ride the repair tick.

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/diffs/service.h"

namespace rovedizi::diff_sync {

inline constexpr std::size_t kLiveWatchDirectoryLimit = 8000;

// True when `path` holds more than 8000 directories (links not followed, nothing excluded by
// name). Blocking; never fails.
bool tree_too_large(const std::filesystem::path& path);

// Chooses the folders, registers them with the bridge on the pool, and stores the registrations
// in the entry (when it still exists).
boost::asio::awaitable<void> watch_tree_live(std::weak_ptr<DiffSyncService> service,
                                             std::weak_ptr<WatchedCheckout> entry);

}  // namespace rovedizi::diff_sync
