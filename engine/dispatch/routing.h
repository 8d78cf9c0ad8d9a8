// Routing of device-scoped calls, run at the start of every dispatch before any params record
// is read: an agent origin without a device gets this device's id, agent work aimed at another
// device is checked against the mesh settings, and a routable call whose targetDeviceId names
// another device goes there.
//
// This engine has no remote peers and no device room yet: nothing is mirrored, and a call for
// another device answers "cannot reach device <id>: remote routing unavailable (offline)".
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "registry/registry.h"
#include "rpc/service.h"

namespace rovedizi::dispatch {

// Step 2: sets params.agentOrigin.deviceId to `device_id` when agentOrigin is an object whose
// deviceId is missing or not a string.
void fill_agent_origin(boost::json::value& params, std::string_view device_id);

// Step 3 on this device's replica (the caller holds its lock): nothing when allowed, else the
// refusal text. A chat row that exists but cannot be read refuses with its read error: an
// unreadable registry never lets agent work through.
std::optional<std::string> check_agent_mesh(const registry::Registry& registry,
                                            std::string_view method,
                                            const boost::json::value& params);

// Step 4: the reply of a call that belongs to another device, or nothing to serve it here.
std::optional<rpc::RpcReply> route_to_target(std::string_view device_id, std::string_view method,
                                             const boost::json::value& params);

}  // namespace rovedizi::dispatch
