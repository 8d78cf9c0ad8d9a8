#include "engine/dispatch/method_sets.h"

#include "rpc/method_table.h"

namespace rovedizi::dispatch {

namespace {

using rpc::Served;

bool served_by(std::string_view method, Served served) {
  const auto* row = rpc::find_method(method);
  return row && row->served == served;
}

}  // namespace

bool is_remote_host_method(std::string_view m) {
  return served_by(m, Served::remote_host);
}
bool is_remote_peer_method(std::string_view m) {
  return served_by(m, Served::remote_peers);
}
bool is_simulator_method(std::string_view m) {
  return served_by(m, Served::simulators);
}
bool is_design_broker_method(std::string_view m) {
  return served_by(m, Served::design_broker);
}
bool is_design_method(std::string_view m) {
  return served_by(m, Served::design_broker) || served_by(m, Served::design_asset);
}
bool is_html_method(std::string_view m) {
  return served_by(m, Served::html);
}
bool is_computer_use_method(std::string_view m) {
  return served_by(m, Served::computer_use);
}
bool is_voice_method(std::string_view m) {
  return served_by(m, Served::voice);
}
bool is_automation_method(std::string_view m) {
  return served_by(m, Served::automations);
}
bool is_cloud_method(std::string_view m) {
  return served_by(m, Served::cloud);
}
bool is_agent_account_method(std::string_view m) {
  return served_by(m, Served::agent_accounts);
}
bool is_routable_method(std::string_view m) {
  const auto* row = rpc::find_method(m);
  return row && row->route == rpc::Route::routed;
}

}  // namespace rovedizi::dispatch
