#pragma once

// The local preview proxy: one browser connection served as HTTP/1.1. Each request is routed
// by its Host (a preview host name at the proxy port) to the development server behind it,
// through a new connection per request (for another device's service, a new stream over the
// link to that device, whose engine connects it to its development server), with the hop-by-hop
// headers removed, the forwarded headers set and the server's own origin in Location rewritten to
// the preview's. WebSocket upgrades and CONNECT tunnels to a preview host are relayed byte for
// byte. Every failure is answered with a plain-text 502 page.
//
// Engine-thread use: connection tasks run on the catalog's executor. Beast lives only in the
// proxy's and the listener's .cpp files.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "preview/catalog.h"
#include "preview/mux.h"
#include "util/task_tracker.h"

namespace rovedizi::preview {

// WebSocket relays and CONNECT tunnels open at once in this process, across every proxy.
inline constexpr std::size_t kTunnelPermits = 128;
inline constexpr std::chrono::seconds kRequestHeadLimit{15};

// What every proxied connection shares. Engine-thread state.
struct ProxyContext {
  std::shared_ptr<PreviewCatalog> catalog;
  // This device's own end of the local pair: streams to this device's services open on it, and
  // its end ends every relay the proxy started.
  std::shared_ptr<MuxConnection> own;
  // Streams to other devices' services; none: those are answered "preview networking stopped".
  std::shared_ptr<PeerStreams> peers;
  // The relays of accepted WebSocket upgrades and CONNECT tunnels, each a task of its own: the
  // browser connection's task ends once it has answered 101 or 200, freeing its connection
  // slot, and the relay goes on until both ways have ended, either fails, or `own` ends.
  // Whoever owns `own` closes it and waits for them. Never null.
  std::shared_ptr<util::TaskTracker> relays;
  std::chrono::milliseconds head_limit = kRequestHeadLimit;
};

// Serves `socket` until the browser closes it, a request head takes longer than the head limit,
// or the awaiting task is cancelled.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ProxyContext> context);

}  // namespace rovedizi::preview
