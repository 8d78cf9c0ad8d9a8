#pragma once

// The outermost layer of an agent's connection, admitted with its chat's credential: it lets
// through only what the MCP tools call, names the chat and this device as the origin of every
// queued message, command and chat creation whatever the agent sent, and keeps acting calls
// to the agent's own chat.

#include <functional>
#include <string>
#include <string_view>

#include "rpc/service.h"

namespace rovedizi::dispatch {

class AgentLayer : public rpc::RpcService {
 public:
  // `live` tells whether the chat's credential still stands (a deleted chat's does not).
  AgentLayer(rpc::RpcServicePtr inner, std::string chat_id, std::string device_id,
             std::function<bool()> live);

  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;

  // The refusal of a call, or nothing when it may pass (after `params` was rewritten).
  static std::optional<std::string> screen(std::string_view method, boost::json::value& params,
                                           const std::string& chat_id,
                                           const std::string& device_id);

 private:
  rpc::RpcServicePtr inner_;
  const std::string chat_id_;
  const std::string device_id_;
  std::function<bool()> live_;
};

}  // namespace rovedizi::dispatch
