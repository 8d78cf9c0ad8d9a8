// The engine state handlers: the engine's self-description, readiness, this device's id, the
// mesh settings, and the self-updater methods, which answer the updater's absence.
#include <boost/json/object.hpp>

#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/view_items.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

boost::asio::awaitable<RpcReply> engine_info(Call call) {
  co_return RpcReply::value(engine::engine_info_value(call.rpc->core().info));
}

boost::asio::awaitable<RpcReply> engine_ready(Call) {
  json::object ready;
  ready["ready"] = true;
  co_return RpcReply::value(std::move(ready));
}

boost::asio::awaitable<RpcReply> local_device(Call call) {
  json::object device;
  device["deviceId"] = call.rpc->core().device_id();
  co_return RpcReply::value(std::move(device));
}

boost::asio::awaitable<RpcReply> get_mesh_settings(Call call) {
  auto item = call.rpc->items().mesh.item(call.rpc->core().host->mesh().borrow());
  if (!item)
    co_return RpcReply::error(RpcClientError::message("serialize response: mesh settings"));
  co_return RpcReply::value(std::move(*item));
}

// The engine has no self-updater.
boost::asio::awaitable<RpcReply> updates_unavailable(Call) {
  co_return RpcReply::error(RpcClientError::message("updates unavailable"));
}

}  // namespace

void add_engine_state_handlers(HandlerMap& map) {
  map.emplace("EngineInfo", engine_info);
  map.emplace("EngineReady", engine_ready);
  map.emplace("LocalDevice", local_device);
  map.emplace("GetMeshSettings", get_mesh_settings);
  map.emplace("UpdateStatus", updates_unavailable);
  map.emplace("ApplyUpdate", updates_unavailable);
}

}  // namespace rovedizi::dispatch
