// The agents' way through the door: a connection whose bearer token is a chat's credential
// (not the application's token) is admitted with that chat's own service stack.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/service.h"

namespace rovedizi::rpc::server {

struct AgentDoor {
  // The chat whose live credential the presented token is.
  std::function<std::optional<std::string>(std::string_view token)> chat_of;
  // The service stack a connection of that chat gets.
  std::function<RpcServicePtr(const std::string& chat_id)> service_for;
  // Calls `revoked` (from any thread) once the chat's credential is revoked, so its open
  // connections close; the function it returns stops the watch. Optional.
  std::function<std::function<void()>(const std::string& chat_id, std::function<void()> revoked)>
      watch_revocation;
};

}  // namespace rovedizi::rpc::server
