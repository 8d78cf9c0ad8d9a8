// The device room as the engine runs it: the peer-link registry through which calls for other
// devices reach them, the reset task that empties it on wake, network changes and sign-in
// changes, and this device's own room joined as host, serving the calls other devices relay
// through the edge on the device-only stack they are given. Built once the core exists, when
// the engine has an edge server and a product account; stopped by the shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "engine/core/assembly/core.h"
#include "engine/dispatch/device_room.h"
#include "rpc/service.h"
#include "sync/device_room/links.h"
#include "util/task_tracker.h"

namespace rovedizi::engine {


// Builds the device room into `core->device_room` and starts its two tasks. `service` answers
// the calls that arrive through the room (the device-only gates around the core's service).
void start_device_room(const EngineCorePtr& core, const std::string& edge_url,
                       rpc::RpcServicePtr service);

// Cancels the host session and the reset task, closes every link and clears the cool-downs,
// and waits a bounded time for their tasks.
boost::asio::awaitable<void> stop_device_room(EngineCorePtr core);

}  // namespace rovedizi::engine
