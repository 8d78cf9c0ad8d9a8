// The method sets by which the dispatcher and its routing decide, by name alone, who serves a
// call and where. Every set is read from the one method table (rpc/method_table.h); a name
// without a row is in none of them, and so is never routed.
#pragma once

#include <string_view>

namespace rovedizi::dispatch {

// The agent accounts and their sign-ins, which a Cloud runner serves for a "cloud" target.
bool is_agent_account_method(std::string_view method);
// What a targetDeviceId may send to another device.
bool is_routable_method(std::string_view method);

}  // namespace rovedizi::dispatch
