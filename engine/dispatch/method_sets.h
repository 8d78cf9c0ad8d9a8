// The method sets by which the dispatcher, the device-only gates and the agent layer decide, by
// name alone, who serves a call and who may make it. Every set is read from the one method
// table (rpc/method_table.h); a name without a row is in none of them, and so is never routed,
// never served by a group and refused to agents.
#pragma once

#include <string_view>

namespace rovedizi::dispatch {

bool is_remote_host_method(std::string_view method);
bool is_remote_peer_method(std::string_view method);
bool is_simulator_method(std::string_view method);
bool is_design_broker_method(std::string_view method);
bool is_design_method(std::string_view method);  // the broker's and the design assets'
bool is_html_method(std::string_view method);
bool is_computer_use_method(std::string_view method);
bool is_voice_method(std::string_view method);
bool is_automation_method(std::string_view method);
bool is_cloud_method(std::string_view method);
bool is_agent_account_method(std::string_view method);
// What a targetDeviceId may send to another device.
bool is_routable_method(std::string_view method);

}  // namespace rovedizi::dispatch
