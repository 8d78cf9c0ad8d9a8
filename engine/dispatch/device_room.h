#pragma once

// The device room as the dispatcher reaches it: the peer-link registry through which calls for
// other devices reach them. The assembly builds and stops it (device_room_setup.h).

#include <memory>

#include "sync/device_room/links.h"
#include "util/task_tracker.h"

namespace rovedizi::dispatch {

struct DeviceRoom {
  device_room::PeerLinksPtr links;
  // The host session, the reset task and the host's virtual connections.
  std::shared_ptr<util::TaskTracker> tasks;
};

}  // namespace rovedizi::dispatch
