// The device room's per-peer state: at most one link and one dial cooldown per peer device.
// Each table has its own mutex, held for one lookup or removal and never across a wait.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/client.h"

namespace rovedizi::device_room {

// One link to a peer device through the room. `closed` stays empty while the link is usable
// and holds the reason once it has gone down (set by the link's supervision).
struct PeerLink {
  std::shared_ptr<rpc::client::RpcClient> client;
  std::optional<std::string> closed;
};

// The back-off after failed dials before the next attempt.
struct DialCooldown {
  std::chrono::steady_clock::time_point until;
  unsigned failures = 0;
};

// Thread-safe.
class DeviceRoomPeers {
 public:
  void add_link(const std::string& device_id, std::shared_ptr<PeerLink> link);
  void add_cooldown(const std::string& device_id, DialCooldown cooldown);
  void mark_closed(const std::string& device_id, std::string reason);
  bool has_cooldown(const std::string& device_id) const;

  // The device's link while it is usable. A link that has gone down is removed and nothing is
  // returned, so that the caller dials anew.
  std::shared_ptr<PeerLink> live_link(const std::string& device_id);
  void drop_link(const std::string& device_id);
  // Removes the device's cooldown; logs "peer: cooldown cleared (peer is alive)" when there
  // was one.
  void clear_cooldown(const std::string& device_id);

 private:
  mutable std::mutex links_mutex_;
  std::map<std::string, std::shared_ptr<PeerLink>> links_;  // guarded by links_mutex_
  mutable std::mutex cooldowns_mutex_;
  std::map<std::string, DialCooldown> cooldowns_;  // guarded by cooldowns_mutex_
};

}  // namespace rovedizi::device_room
