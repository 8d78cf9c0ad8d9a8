#pragma once

// The assembly step of checkout diffs: the diff-sync service, its loop following the
// registry's chats. Engine-thread calls.

#include <memory>
#include <string>

#include "engine/core/assembly/core.h"

namespace rovedizi::engine {

// Builds the diff-sync service once and spawns its loop; never fails. `edge_url` (when not
// empty, and the core has a product account) is the edge server's base URL for the diff
// sidecars.
std::shared_ptr<diff_sync::DiffSyncService> build_diff_sync(const EngineCorePtr& core,
                                                            const std::string& edge_url,
                                                            bool cloud_device);

}  // namespace rovedizi::engine
