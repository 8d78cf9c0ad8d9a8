#include "engine/dispatch/engine_rpc.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"

#include <mutex>

#include "engine/dispatch/call_contents.h"
#include "engine/dispatch/groups.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/method_sets.h"
#include "engine/dispatch/routing.h"
#include "engine/dispatch/view_items.h"

namespace rovedizi::dispatch {

using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

boost::asio::awaitable<RpcReply> dispatch(EngineRpcPtr rpc, std::string method,
                                          boost::json::value params) {
  auto& core = rpc->core();
  // Routing and the mesh check read the same keys whichever form the params came in.
  bring_to_object_form(method, params);
  std::optional<EngineError> refusal;
  {
    auto& shared = core.host->registry();
    std::lock_guard lock(shared.mutex);
    // A call about a chat only a paired computer has goes to that computer.
    if (is_routable_method(method)) {
      if (auto host = chat_host_target(shared.replica, rpc->peers(), params))
        params.get_object()["targetDeviceId"] = *host;
    }
    fill_agent_origin(params, core.device_id());
    refusal = check_agent_mesh(shared.replica, method, params, rpc->peers());
  }
  if (refusal) co_return error_reply(*refusal);
  {
    auto routing = route_to_target(rpc, method, params);
    auto routed = co_await std::move(routing);
    if (routed) co_return std::move(*routed);
  }

  // Each operation is named before it is awaited (see DESIGN: g++ 12 and co_await temporaries).
  auto group = serve_group(rpc, method, params);
  auto grouped = co_await std::move(group);
  if (grouped) co_return std::move(*grouped);

  Handler handler = find_handler(method);
  if (!handler) co_return error_reply(EngineError::unknown_method(std::move(method)));
  Call call{std::move(rpc), std::move(method), std::move(params)};
  auto handled = handler(std::move(call));
  co_return co_await std::move(handled);
}

}  // namespace

std::shared_ptr<EngineRpc> EngineRpc::from_core(EngineHandlesPtr core) {
  return std::shared_ptr<EngineRpc>(new EngineRpc(std::move(core)));
}

std::shared_ptr<EngineRpc> EngineRpc::for_paired_device(EngineHandlesPtr core,
                                                        std::string device_id) {
  auto rpc = std::shared_ptr<EngineRpc>(new EngineRpc(std::move(core)));
  rpc->paired_device_ = std::move(device_id);
  return rpc;
}

std::shared_ptr<EngineRpc> EngineRpc::for_direct_link(EngineHandlesPtr core) {
  auto rpc = std::shared_ptr<EngineRpc>(new EngineRpc(std::move(core)));
  rpc->direct_link_ = true;
  return rpc;
}

remote_peers::RemotePeers* EngineRpc::peers() const {
  return direct_link_ ? nullptr : core_->remote_peers.get();
}

EngineRpc::EngineRpc(EngineHandlesPtr core)
    : core_(std::move(core)), items_(std::make_unique<ViewItems>()) {}

EngineRpc::~EngineRpc() = default;

boost::asio::awaitable<RpcReply> EngineRpc::call(std::string_view method,
                                                 boost::json::value params) {
  // The dispatch owns its own copy of the name and a handle on the service.
  auto operation = dispatch(shared_from_this(), std::string(method), std::move(params));
  co_return co_await std::move(operation);
}

}  // namespace rovedizi::dispatch
