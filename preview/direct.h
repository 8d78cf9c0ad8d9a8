#pragma once

// Direct preview connections: the stream opener of the sign-in callback tunnels. Each call
// opens a stream to one service of one device over the WebRTC link to it (built on demand by
// the peer hub, within its 30 seconds), without the upgrade flag; errors pass through as the
// hub or the multiplexer gave them.
//
// Engine-thread use.

#include <memory>

#include "preview/login.h"
#include "preview/mux.h"

namespace rovedizi::preview {

DeviceStreamOpener direct_stream_opener(std::shared_ptr<PeerStreams> hub);

}  // namespace rovedizi::preview
