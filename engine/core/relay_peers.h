// The document host's peer links (dochost/peer_port.h) over the engine's ways of reaching
// another device, as the dispatcher's routing does: a paired computer's live Direct Link, else
// the device room's link to the device. Wired into the document host when the device room
// starts; shut down with it.
#pragma once

#include <memory>

#include "engine/core/core.h"
#include "engine/dochost/peer_port.h"

namespace rovedizi::engine {

struct DeviceRoom;

std::shared_ptr<dochost::PeerPort> relay_peers(const EngineCorePtr& core,
                                               std::shared_ptr<DeviceRoom> room);

}  // namespace rovedizi::engine
