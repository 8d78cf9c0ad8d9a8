// The core assembly: builds the engine core once from the boot's settings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/accounts/auth/agent_credentials.h"
#include "engine/accounts/auth/auth_state.h"
#include "engine/core/assembly/core.h"
#include "engine/core/instance/engine_lock.h"
#include "engine/dispatch/engine_info.h"
#include "engine/error/engine_error.h"
#include "engine/registry_replica/workspace_profile.h"
#include "util/env.h"

namespace rovedizi::engine {

struct AssemblySettings {
  std::filesystem::path data_dir;
  registry_replica::WorkspaceProfile profile;
  EngineInfo info;  // the boot's self-description
  auth::AuthStatePtr auth;
  std::optional<instance::EngineLock> lock;  // absent: the assembly takes it
  util::EnvLookup env;
  bool cloud_runner = false;
  std::chrono::milliseconds registry_save_delay{1000};
  // The bound RPC port the agents' MCP server reaches the engine on; 0: no MCP server entry.
  std::uint16_t rpc_port = 0;
  // The agents' per-chat credentials, issued into each run's MCP server entry.
  std::shared_ptr<auth::AgentCredentials> agent_credentials;
  // The edge server's base URL; the release feed lies under it.
  std::string edge_url = "https://edge.rovedizi.com";
};

// Builds the core once: device identity, engine lock, store opening, commit credit. The
// failures that end it are those of the device identity, the lock and the store opening; the
// lock is released on every failure.
boost::asio::awaitable<std::expected<EngineCorePtr, EngineError>> assemble_core(
    AssemblySettings settings);

}  // namespace rovedizi::engine
