// The document host's peer links (dochost/peer_port.h) over the device room's link to another
// device of the account (a paired computer's Direct Link never serves the relayed methods).
// Wired into the document host when the device room starts; shut down with it.
#pragma once

#include <memory>

#include "engine/chats/dochost/peer_port.h"
#include "engine/core/assembly/core.h"

namespace rovedizi::engine {

struct DeviceRoom;

std::shared_ptr<dochost::PeerPort> relay_peers(const EngineCorePtr& core,
                                               std::shared_ptr<DeviceRoom> room);

}  // namespace rovedizi::engine
