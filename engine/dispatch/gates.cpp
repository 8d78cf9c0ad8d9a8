/*
 * Wraps an RPC service in layers that turn away calls whose method-table row belongs to a
 * device-only group. Each factory pairs one instance of the row lookup with its refusal text, and
 * the gate asks that lookup before it forwards anything. The layers nest by ownership, each
 * holding the next one inward.
 */
#include "engine/dispatch/gates.h"

#include "engine/dispatch/errors.h"
#include "rpc/method_table.h"

namespace rovedizi::dispatch {

namespace {

using rpc::DeviceOnly;

// Whether the method table puts `method` behind `gate`; a name without a row passes every gate
// and answers as an unknown method inside.
template <DeviceOnly gate>
bool behind(std::string_view method) {
  const auto* row = rpc::find_method(method);
  return row && rpc::device_only(row->served) == gate;
}

}  // namespace

boost::asio::awaitable<rpc::RpcReply> DeviceOnlyGate::call(std::string_view method,
                                                           boost::json::value params) {
  // Decided from the name alone, so a refused call never has its params looked at.
  if (refuses_(method)) {
    co_return error_reply(EngineError::refused(std::string(refusal_)));
  }
  // The name goes inward as a view, so the caller must keep its characters alive until this call
  // has finished.
  co_return co_await inner_->call(method, std::move(params));
}

rpc::RpcServicePtr remote_access_gate(rpc::RpcServicePtr inner) {
  return std::make_shared<DeviceOnlyGate>(std::move(inner), behind<DeviceOnly::remote_access>,
                                          "Remote access is only managed on the device itself");
}

rpc::RpcServicePtr simulators_gate(rpc::RpcServicePtr inner) {
  return std::make_shared<DeviceOnlyGate>(std::move(inner), behind<DeviceOnly::simulators>,
                                          "Simulators are only available on the device itself");
}

rpc::RpcServicePtr design_broker_gate(rpc::RpcServicePtr inner) {
  return std::make_shared<DeviceOnlyGate>(
      std::move(inner), behind<DeviceOnly::design_broker>,
      "The design broker is only available on the device itself");
}

rpc::RpcServicePtr computer_use_gate(rpc::RpcServicePtr inner) {
  return std::make_shared<DeviceOnlyGate>(std::move(inner), behind<DeviceOnly::computer_use>,
                                          "Computer Use is only available on the device itself");
}

rpc::RpcServicePtr device_only_stack(rpc::RpcServicePtr inner) {
  // A row maps to a single gate value, so at most one layer refuses a given method and the nesting
  // order does not change the answer.
  return remote_access_gate(
      simulators_gate(design_broker_gate(computer_use_gate(std::move(inner)))));
}

}  // namespace rovedizi::dispatch
