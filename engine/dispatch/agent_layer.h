#pragma once

// The outermost layer of an agent's connection, admitted with its chat's credential: it lets
// through only what the MCP tools call, names the chat and this device as the origin of every
// queued message, command and chat creation whatever the agent sent, and keeps acting calls
// to the agent's own chat.

#include <functional>
#include <string>
#include <string_view>

#include "proto/run_settings.h"
#include "rpc/service.h"

namespace rovedizi::dispatch {

class AgentLayer : public rpc::RpcService {
 public:
  // A chat's configured sandbox, or none when the chat or its configuration is unknown.
  using SandboxOf = std::function<std::optional<proto::SandboxMode>(std::string_view chat_id)>;

  // `live` tells whether the chat's credential still stands (a deleted chat's does not).
  // `sandbox_of` gives the sandboxes the agent's own work is capped at.
  AgentLayer(rpc::RpcServicePtr inner, std::string chat_id, std::string device_id,
             std::function<bool()> live, SandboxOf sandbox_of = {});

  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;

  // The refusal of a call, or nothing when it may pass (after `params` was rewritten).
  static std::optional<std::string> screen(std::string_view method, boost::json::value& params,
                                           const std::string& chat_id,
                                           const std::string& device_id);

  // Keeps an agent's work inside its own chat's sandbox: a chat it creates gets at most that
  // sandbox, and a run it starts at most that and the target chat's own, never auto-approved.
  // A chat without a known sandbox counts as "workspace-write".
  static void cap_sandbox(std::string_view method, boost::json::value& params,
                          const std::string& chat_id, const SandboxOf& sandbox_of);

 private:
  rpc::RpcServicePtr inner_;
  const std::string chat_id_;
  const std::string device_id_;
  std::function<bool()> live_;
  SandboxOf sandbox_of_;
};

}  // namespace rovedizi::dispatch
