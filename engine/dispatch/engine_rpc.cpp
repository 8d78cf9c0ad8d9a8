#include "engine/dispatch/engine_rpc.h"

#include <mutex>

#include "engine/dispatch/groups.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/routing.h"
#include "engine/dispatch/view_items.h"

namespace rovedizi::dispatch {

using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

boost::asio::awaitable<RpcReply> dispatch(EngineRpcPtr rpc, std::string method,
                                          boost::json::value params) {
  auto& core = rpc->core();
  fill_agent_origin(params, core.device_id());
  std::optional<std::string> refusal;
  {
    auto& shared = core.host->registry();
    std::lock_guard lock(shared.mutex);
    refusal = check_agent_mesh(shared.replica, method, params);
  }
  if (refusal) co_return RpcReply::error(RpcClientError::message(std::move(*refusal)));
  if (auto routed = route_to_target(core.device_id(), method, params)) co_return std::move(*routed);

  // Each operation is named before it is awaited (see DESIGN: g++ 12 and co_await temporaries).
  auto group = serve_group(rpc, method, params);
  auto grouped = co_await std::move(group);
  if (grouped) co_return std::move(*grouped);

  Handler handler = find_handler(method);
  if (!handler) co_return RpcReply::error(RpcClientError::unknown_method(std::move(method)));
  Call call{std::move(rpc), std::move(method), std::move(params)};
  auto handled = handler(std::move(call));
  co_return co_await std::move(handled);
}

}  // namespace

std::shared_ptr<EngineRpc> EngineRpc::from_core(engine::EngineCorePtr core) {
  return std::shared_ptr<EngineRpc>(new EngineRpc(std::move(core)));
}

std::shared_ptr<EngineRpc> EngineRpc::for_paired_device(engine::EngineCorePtr core,
                                                        std::string device_id) {
  auto rpc = std::shared_ptr<EngineRpc>(new EngineRpc(std::move(core)));
  rpc->paired_device_ = std::move(device_id);
  return rpc;
}

EngineRpc::EngineRpc(engine::EngineCorePtr core)
    : core_(std::move(core)), items_(std::make_unique<ViewItems>()) {}

EngineRpc::~EngineRpc() = default;

boost::asio::awaitable<RpcReply> EngineRpc::call(std::string_view method,
                                                 boost::json::value params) {
  // The dispatch owns its own copy of the name and a handle on the service.
  auto operation = dispatch(shared_from_this(), std::string(method), std::move(params));
  co_return co_await std::move(operation);
}

}  // namespace rovedizi::dispatch
