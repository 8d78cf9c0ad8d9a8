// EngineRpc, the engine core's RPC service: the innermost layer of every service stack. Each
// call routes (calls that belong to another device), then hands whole method groups to their
// serving parts, then matches the method name against the handler table. Methods whose part is
// not built answer "unknown method: <name>".
//
// Shared, built once per stack by the assembly; every running call holds it and, through it,
// the core. Called on the engine's executor; the dispatcher holds no lock across an await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dispatch/watch_stream.h"
#include "rpc/service.h"

namespace rovedizi::remote_peers {
class RemotePeers;
}

namespace rovedizi::dispatch {

struct EngineHandles;  // engine_handles.h
using EngineHandlesPtr = std::shared_ptr<EngineHandles>;

// The items of the registry views, written once per snapshot and shared by every stream.
struct ViewItems;

class EngineRpc : public rpc::RpcService, public std::enable_shared_from_this<EngineRpc> {
 public:
  static std::shared_ptr<EngineRpc> from_core(EngineHandlesPtr core);
  // The stack that serves one paired device: `device_id` is that device's authenticated id as
  // the host knows it (the Direct Link's record id, or the device room's sender id).
  static std::shared_ptr<EngineRpc> for_paired_device(EngineHandlesPtr core, std::string device_id);
  // The service inside the Direct Link's stack: it holds no remote peers, so a paired
  // device's calls are served here and never forwarded onward, mirrored chats included.
  static std::shared_ptr<EngineRpc> for_direct_link(EngineHandlesPtr core);
  ~EngineRpc() override;

  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;

  EngineHandles& core() const { return *core_; }
  const EngineHandlesPtr& core_ptr() const { return core_; }
  ViewItems& items() const { return *items_; }
  // The authenticated paired device this stack serves; none for local calls.
  const std::optional<std::string>& paired_device() const { return paired_device_; }
  // The remote peers this service routes through and merges from; none on the Direct Link.
  remote_peers::RemotePeers* peers() const;
  // Whether this is the Direct Link's service, which does not advertise "remote-link-v1".
  bool on_direct_link() const { return direct_link_; }

 private:
  explicit EngineRpc(EngineHandlesPtr core);
  EngineHandlesPtr core_;
  std::unique_ptr<ViewItems> items_;
  std::optional<std::string> paired_device_;
  bool direct_link_ = false;
};

using EngineRpcPtr = std::shared_ptr<EngineRpc>;

// One call as a handler gets it; owned by the handler's coroutine.
struct Call {
  EngineRpcPtr rpc;
  std::string method;
  boost::json::value params;
};

using Handler = boost::asio::awaitable<rpc::RpcReply> (*)(Call call);

}  // namespace rovedizi::dispatch
