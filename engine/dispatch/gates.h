// The device-only gates: RpcService layers around EngineRpc on the stacks that serve calls from
// other devices. Each refuses its method sets outright, whatever the params say, and passes
// every other call inward unchanged. The local stack has no gates.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "rpc/service.h"

namespace rovedizi::dispatch {

class DeviceOnlyGate : public rpc::RpcService {
 public:
  using Refuses = bool (*)(std::string_view method);
  DeviceOnlyGate(rpc::RpcServicePtr inner, Refuses refuses, std::string_view refusal)
      : inner_(std::move(inner)), refuses_(refuses), refusal_(refusal) {}
  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;

 private:
  rpc::RpcServicePtr inner_;
  Refuses refuses_;
  std::string_view refusal_;
};

// Remote-host and remote-peers sets: "Remote access is only managed on the device itself".
rpc::RpcServicePtr remote_access_gate(rpc::RpcServicePtr inner);
// "Simulators are only available on the device itself".
rpc::RpcServicePtr simulators_gate(rpc::RpcServicePtr inner);
// Design-broker and HTML sets: "The design broker is only available on the device itself".
rpc::RpcServicePtr design_broker_gate(rpc::RpcServicePtr inner);
// "Computer Use is only available on the device itself".
rpc::RpcServicePtr computer_use_gate(rpc::RpcServicePtr inner);

// The stack for calls from other devices, outermost first: remote access, simulators, design
// broker, computer use, then `inner`.
rpc::RpcServicePtr device_only_stack(rpc::RpcServicePtr inner);

}  // namespace rovedizi::dispatch
