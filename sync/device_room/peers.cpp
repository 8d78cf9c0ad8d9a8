/*
 * Keeps the links and dial cooldowns of the room's peers in two maps, each call locking just the
 * map it touches. A link stays in its map until it is replaced or dropped, or until a lookup finds
 * it marked closed.
 */
#include "sync/device_room/peers.h"

#include <spdlog/spdlog.h>

namespace rovedizi::device_room {

void DeviceRoomPeers::add_link(const std::string& device_id, std::shared_ptr<PeerLink> link) {
  std::lock_guard lock(links_mutex_);
  // A second link for the same device replaces the first; whoever still holds the old pointer
  // keeps that link alive.
  links_[device_id] = std::move(link);
}

void DeviceRoomPeers::add_cooldown(const std::string& device_id, DialCooldown cooldown) {
  std::lock_guard lock(cooldowns_mutex_);
  cooldowns_[device_id] = cooldown;
}

void DeviceRoomPeers::mark_closed(const std::string& device_id, std::string reason) {
  std::lock_guard lock(links_mutex_);
  if (auto it = links_.find(device_id); it != links_.end()) it->second->closed = std::move(reason);
}

bool DeviceRoomPeers::has_cooldown(const std::string& device_id) const {
  std::lock_guard lock(cooldowns_mutex_);
  return cooldowns_.contains(device_id);
}

std::shared_ptr<PeerLink> DeviceRoomPeers::live_link(const std::string& device_id) {
  std::lock_guard lock(links_mutex_);
  auto it = links_.find(device_id);
  if (it == links_.end()) return nullptr;
  // This tests whether a reason is set, not its text, so an empty reason also counts as closed.
  if (it->second->closed) {
    links_.erase(it);
    return nullptr;
  }
  return it->second;
}

void DeviceRoomPeers::drop_link(const std::string& device_id) {
  std::lock_guard lock(links_mutex_);
  links_.erase(device_id);
}

void DeviceRoomPeers::clear_cooldown(const std::string& device_id) {
  // The result leaves the locked block so that logging runs without the mutex.
  bool removed;
  {
    std::lock_guard lock(cooldowns_mutex_);
    removed = cooldowns_.erase(device_id) > 0;
  }
  if (removed) spdlog::info("peer: cooldown cleared (peer is alive) device={}", device_id);
}

}  // namespace rovedizi::device_room
