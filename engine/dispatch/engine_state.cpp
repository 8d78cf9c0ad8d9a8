// The engine state handlers: the engine's self-description, readiness, this device's id, the
// mesh settings, the self-updater's status stream and ApplyUpdate, and the stream of uploads on
// their way to other devices.
#include <boost/json/object.hpp>

#include <vector>

#include "engine/chats/dochost/upload_cache.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/view_items.h"
#include "engine/dispatch/watch_stream.h"
#include "engine/registry_replica/uploads.h"
#include "engine/wire/rpc_types/registry_results.h"
#include "engine/wire/rpc_types/workspace_results.h"
#include "update/updater.h"
#include "util/json_write.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

boost::asio::awaitable<RpcReply> engine_info(Call call) {
  if (!call.rpc->on_direct_link()) {
    co_return RpcReply::value(engine::engine_info_value(call.rpc->core().info));
  }
  // A device on the Direct Link already speaks the remote link; it is not offered again.
  engine::EngineInfo info = call.rpc->core().info;
  std::erase(info.capabilities, "remote-link-v1");
  co_return RpcReply::value(engine::engine_info_value(info));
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
  const auto mesh = call.rpc->core().host->mesh().borrow();
  co_return record_reply(rpc_types::mesh_settings_result(*mesh));
}

RpcReply updates_unavailable() {
  return error_reply(EngineError::unavailable("updates unavailable"));
}

// The status at once, then the whole status after each change; ends with the channel.
boost::asio::awaitable<RpcReply> update_status(Call call) {
  auto updater = call.rpc->core().updater;
  if (!updater) co_return updates_unavailable();
  auto writer = [](const update::SelfUpdateStatus& status) -> rpc::SharedText {
    return std::make_shared<const std::string>(util::json_compact(update::status_json(status)));
  };
  co_return RpcReply::stream(
      watch_stream<update::SelfUpdateStatus>(updater->subscribe(), std::move(writer)));
}

boost::asio::awaitable<RpcReply> apply_update(Call call) {
  auto updater = call.rpc->core().updater;
  if (!updater) co_return updates_unavailable();
  auto applying = update::apply(updater);
  auto applied = co_await std::move(applying);
  if (!applied) co_return error_reply(EngineError::from(std::move(applied.error())));
  json::object result;
  result["ok"] = true;
  result["version"] = *applied;
  co_return RpcReply::value(std::move(result));
}

// The transfers as the array of {"uploadId","fileName","done","total"}, in upload id order.
rpc::SharedText transfers_item(const dochost::TransferTable& table) {
  std::vector<rpc_types::Transfer> items;
  items.reserve(table.size());
  for (const auto& [id, progress] : table) {
    items.push_back({id, progress.file_name, progress.done, progress.total});
  }
  auto written = rpc_types::write_result(items);
  if (!written) return nullptr;
  return std::make_shared<const std::string>(std::move(*written));
}

// The transfers at once, then the whole list again after each change.
boost::asio::awaitable<RpcReply> watch_transfers(Call call) {
  auto uploads = call.rpc->core().uploads;
  if (!uploads) co_return error_reply(EngineError::unavailable("uploads unavailable"));
  co_return RpcReply::stream(
      watch_stream<dochost::TransferTable>(uploads->cache()->watch_transfers(), transfers_item));
}

}  // namespace

void add_engine_state_handlers(HandlerMap& map) {
  map.emplace("EngineInfo", engine_info);
  map.emplace("EngineReady", engine_ready);
  map.emplace("LocalDevice", local_device);
  map.emplace("GetMeshSettings", get_mesh_settings);
  map.emplace("UpdateStatus", update_status);
  map.emplace("ApplyUpdate", apply_update);
  map.emplace("WatchTransfers", watch_transfers);
}

}  // namespace rovedizi::dispatch
