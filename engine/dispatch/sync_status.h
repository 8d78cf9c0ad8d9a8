#pragma once

// What the document host reports about chat sync: the connectivity snapshot of
// WatchConnectivity, the SyncStatus reply with its resource report, and ProbeSync. An engine
// without an edge server and without a registry room syncs nothing: its snapshot is "disabled"
// and its chats "local".

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>

#include "util/watch.h"

#include "engine/chats/dochost/chat_sync_view.h"
#include "engine/chats/dochost/connectivity_inputs.h"
#include "engine/dispatch/chat_handlers.h"

namespace rovedizi::dispatch {

// {"state","retryAtMs",["lastFailure",]"chats":[{"chatId","syncState","connected",
// "deliveryLive","pendingPushes"}]}; "disabled" with no chats when nothing syncs.
boost::json::value connectivity_snapshot(dochost::DocHost& host,
                                         const dochost::ConnectivityInputs& inputs = {});

// The WatchConnectivity stream: the current snapshot, then each new one. One publisher per
// host, started by the first stream (with that stream's inputs) as a task of the host, computes
// the snapshot once a second and publishes it only when it differs from the last one, however
// many streams follow it. Ends when the host shuts down.
class ConnectivityStream {
 public:
  static ConnectivityStream open(dochost::DocHost& host, dochost::ConnectivityInputs inputs = {});
  boost::asio::awaitable<std::optional<boost::json::value>> next();

 private:
  explicit ConnectivityStream(util::WatchReceiver<boost::json::value> snapshots)
      : snapshots_(std::move(snapshots)) {}
  util::WatchReceiver<boost::json::value> snapshots_;
  bool sent_ = false;
};

// The "resources" object: the sync budget's counters, the open documents and what holds them,
// the open-files limit and the durable sync work in the documents store.
boost::asio::awaitable<boost::json::value> resource_report(dochost::DocHost& host);

// {"deviceId","nowMs","workspace":null,"chats":[{"chat","room","state"}],"resources"}; the
// dispatcher fills "workspace". Params are ignored.
boost::asio::awaitable<Reply> handle_sync_status(dochost::DocHost& host);

// {}: params are ignored.
boost::asio::awaitable<Reply> handle_probe_sync(dochost::DocHost& host);

// The "room" object of one chat: its thirteen keys in order.
boost::json::value room_json(const dochost::ChatRoomNumbers& room);

}  // namespace rovedizi::dispatch
