#pragma once

// What the connectivity snapshot reads beside the document host: the registry room's link, the
// offline indicator and the grace tracker's clock. The registry replica fills them in
// (engine/registry_replica/connectivity.h); the snapshot and its stream read them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/chats/dochost/chat_sync_view.h"

namespace rovedizi::dochost {

// The registry room as the connectivity snapshot reads it.
struct RegistryLink {
  bool up = false;  // its session is connected
  std::int64_t retry_at_ms = 0;
  std::optional<std::string> last_failure;
};

// What the connectivity snapshot reads beside the doc host. The defaults sync nothing.
struct ConnectivityInputs {
  bool edge_configured = false;
  // The registry room: none when there is none or the registry is closing; empty when the
  // engine has no registry sync at all.
  std::function<std::optional<RegistryLink>()> registry;
  // The sync layer's offline indicator; empty reads the network-path flag of `sync::wake`.
  std::function<bool()> offline;
  // The monotonic clock of the grace tracker; empty is the steady clock.
  std::function<GraceTracker::Clock::time_point()> now;
};

}  // namespace rovedizi::dochost
