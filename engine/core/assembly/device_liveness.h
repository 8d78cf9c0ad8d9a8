// Whether another device is online, by its registry row and the registry room's presence.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/registry_replica/registry_replica.h"

namespace rovedizi::engine {

enum class DeviceLiveness : std::uint8_t { Online = 0, Offline = 1, Uncertain = 2 };

// What a device's liveness is judged by. Times are ms since the Unix epoch.
struct LivenessFacts {
  bool own = false;      // this device
  bool deleted = false;  // its "devices" row is deleted, queued writes included
  // The registry room's view of it; none without a joined room.
  std::optional<registry_replica::RegistryReplica::DevicePresence> room;
  std::optional<std::int64_t> last_seen_at;  // its row's lastSeenAt
};

// This device is online and a deleted one offline. Otherwise, with a live room: the later of
// the room's presence and the last contact, online under 45 s old, uncertain under 5 minutes,
// offline after; with neither, uncertain for the first minute of presence and then judged by
// lastSeenAt alone (uncertain under 5 minutes, offline after; never online). Without a room, or
// with its link down, uncertain.
DeviceLiveness classify_liveness(const LivenessFacts& facts, std::int64_t now_ms);

// The classifier over the host's registry and registry room. Takes the replica's lock, then
// reads the room, never both at once. Engine thread.
DeviceLiveness device_liveness(registry_replica::RegistryReplica& host, std::string_view device_id);

}  // namespace rovedizi::engine
