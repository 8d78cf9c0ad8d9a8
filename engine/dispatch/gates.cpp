#include "engine/dispatch/gates.h"

#include "engine/dispatch/method_sets.h"

namespace rovedizi::dispatch {

namespace {

bool remote_access(std::string_view m) {
  return is_remote_host_method(m) || is_remote_peer_method(m);
}
bool design_broker(std::string_view m) {
  return is_design_broker_method(m) || is_html_method(m);
}

}  // namespace

boost::asio::awaitable<rpc::RpcReply> DeviceOnlyGate::call(std::string_view method,
                                                           boost::json::value params) {
  if (refuses_(method)) {
    co_return rpc::RpcReply::error(rpc::RpcClientError::message(std::string(refusal_)));
  }
  co_return co_await inner_->call(method, std::move(params));
}

rpc::RpcServicePtr remote_access_gate(rpc::RpcServicePtr inner) {
  return std::make_shared<DeviceOnlyGate>(std::move(inner), remote_access,
                                          "Remote access is only managed on the device itself");
}

rpc::RpcServicePtr simulators_gate(rpc::RpcServicePtr inner) {
  return std::make_shared<DeviceOnlyGate>(std::move(inner), is_simulator_method,
                                          "Simulators are only available on the device itself");
}

rpc::RpcServicePtr design_broker_gate(rpc::RpcServicePtr inner) {
  return std::make_shared<DeviceOnlyGate>(
      std::move(inner), design_broker, "The design broker is only available on the device itself");
}

rpc::RpcServicePtr computer_use_gate(rpc::RpcServicePtr inner) {
  return std::make_shared<DeviceOnlyGate>(std::move(inner), is_computer_use_method,
                                          "Computer Use is only available on the device itself");
}

rpc::RpcServicePtr device_only_stack(rpc::RpcServicePtr inner) {
  return remote_access_gate(
      simulators_gate(design_broker_gate(computer_use_gate(std::move(inner)))));
}

}  // namespace rovedizi::dispatch
