#pragma once

// The six remote-host methods of the local application: AddRemoteHost (a stream of pairing
// events), ListRemoteHosts, WatchRemoteHosts, ListNearbyHosts, WatchNearbyHosts and
// RemoveRemoteHost. None is ever served to a paired device.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "engine/devices/remote_peers/peers.h"
#include "rpc/service.h"

namespace rovedizi::remote_peers {

bool is_peer_method(std::string_view method);
boost::asio::awaitable<rpc::RpcReply> handle_rpc(RemotePeersPtr peers, std::string method,
                                                 boost::json::value params);

// Merges a table's local rows (a JSON array) with the mirrored rows of paired computers: every
// local row in order, then every mirrored row whose key (`key_field`) no local row has.
boost::json::array merge_rows(const boost::json::array& local, const Rows& mirrored,
                              std::string_view key_field);

}  // namespace rovedizi::remote_peers
