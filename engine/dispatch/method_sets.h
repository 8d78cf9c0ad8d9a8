// The fixed method sets by which the dispatcher and the device-only gates decide, by name alone,
// who serves a call. The product-account set is the auth module's (auth::is_auth_method). Every
// test is an exact, case-sensitive comparison of the whole name.
#pragma once

#include <string_view>

namespace rovedizi::dispatch {

bool is_remote_host_method(std::string_view method);     // 12 methods
bool is_remote_peer_method(std::string_view method);     // 6
bool is_simulator_method(std::string_view method);       // 7
bool is_design_broker_method(std::string_view method);   // 7
bool is_design_method(std::string_view method);          // the broker set and the 3 asset methods
bool is_html_method(std::string_view method);            // 2
bool is_computer_use_method(std::string_view method);    // 11
bool is_voice_method(std::string_view method);           // 8
bool is_automation_method(std::string_view method);      // 24
bool is_cloud_method(std::string_view method);           // 17
bool is_agent_account_method(std::string_view method);   // 7
bool is_account_change_method(std::string_view method);  // 5
// The 127 methods a targetDeviceId may send to another device.
bool is_routable_method(std::string_view method);

}  // namespace rovedizi::dispatch
