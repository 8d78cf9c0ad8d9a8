#pragma once

// What the document host reports about chat sync while this device syncs nothing yet (no edge
// server, no chat rooms, no registry room): the connectivity snapshot of WatchConnectivity, the
// SyncStatus reply with its resource report, and ProbeSync.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>

#include "util/watch.h"

#include "engine/dochost/chat_handlers.h"

namespace rovedizi::dochost {

// {"state":"disabled","retryAtMs":0,"chats":[]}: nothing syncs.
boost::json::value connectivity_snapshot(DocHost& host);

// The WatchConnectivity stream: the snapshot at the call, then the snapshot again each time it
// differs from the last one sent after the open documents changed. Ends when the host shuts
// down.
class ConnectivityStream {
 public:
  static ConnectivityStream open(DocHost& host);
  boost::asio::awaitable<std::optional<boost::json::value>> next();

 private:
  ConnectivityStream(DocHost& host, util::WatchReceiver<std::uint64_t> changes)
      : host_(&host), changes_(std::move(changes)) {}
  DocHost* host_;
  util::WatchReceiver<std::uint64_t> changes_;
  std::optional<boost::json::value> last_;
};

// The "resources" object: zero sync budget counters, the open documents and what holds them,
// the open-files limit and the durable sync work in the documents store.
boost::asio::awaitable<boost::json::value> resource_report(DocHost& host);

// {"deviceId","nowMs","workspace":null,"chats":[{"chat","room":null,"state"}],"resources"};
// params are ignored.
boost::asio::awaitable<Reply> handle_sync_status(DocHost& host);

// {}: there are no sync connections to nudge; params are ignored.
boost::asio::awaitable<Reply> handle_probe_sync(DocHost& host);

}  // namespace rovedizi::dochost
