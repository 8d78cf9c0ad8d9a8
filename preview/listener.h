#pragma once

// The local preview listener: port 7331 on 127.0.0.1 and, where the system has it, ::1. Each
// bind attempt records its port, or why it failed, in the catalog's proxy status (the
// proxyPort and error of WatchPreviews); a failed attempt is tried again every 2 seconds. At
// most 128 proxied connections at once: one more is closed as soon as it is accepted.
//
// One engine-thread task; cancelling it closes the listeners and ends every connection still
// speaking HTTP. A connection handed to a WebSocket or CONNECT relay is the relay's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "preview/catalog.h"
#include "preview/proxy.h"

namespace rovedizi::preview {

struct ListenerOptions {
  std::uint16_t port = kProxyPort;  // 0 in tests: any free port, read back
  std::chrono::milliseconds retry{2000};
  std::size_t connections = 128;
  std::chrono::milliseconds head_limit = kRequestHeadLimit;
};

// `peers` opens the streams to other devices' services, `own` (this device's end of the local
// pair) those to its own; without `own` the listener makes a pair of its own, which serves
// through the catalog's services and ends with the listener. `relays` runs the WebSocket and
// CONNECT relays, which outlive the listener and end with `own`: its owner closes it and waits
// for them after ending `own`. Without it the listener makes a tracker of its own, which
// cancels the relays still running once nothing holds it.
boost::asio::awaitable<void> serve_local(std::shared_ptr<PreviewCatalog> catalog,
                                         ListenerOptions options,
                                         std::shared_ptr<PeerStreams> peers = nullptr,
                                         std::shared_ptr<MuxConnection> own = nullptr,
                                         std::shared_ptr<util::TaskTracker> relays = nullptr);

}  // namespace rovedizi::preview
