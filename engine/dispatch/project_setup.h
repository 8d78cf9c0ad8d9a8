// A project space as the project methods resolve it, and the setup action of a new worktree: the
// project's action marked runOnWorktreeCreate, started in a terminal of the worktree with both
// project variables set. Its failures never fail the worktree; they come back as the setup error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/dispatch/engine_handles.h"
#include "engine/wire/rpc_types/worktree_results.h"
#include "rpc/service.h"

namespace rovedizi::dispatch {

struct ProjectSpace {
  std::string id;
  std::filesystem::path root;
};

// The space of this device named `space_id`, or the refusal "Project space not found" or
// "Project space belongs to another device".
std::expected<ProjectSpace, rpc::RpcReply> resolve_project_space(EngineHandles& core,
                                                                 const std::string& space_id);

struct SetupStart {
  std::optional<rpc_types::ProjectActionRun> run;
  std::optional<std::string> error;
};

// Nothing when the project has no setup action.
boost::asio::awaitable<SetupStart> start_setup_action(EngineHandlesPtr core, std::string space_id,
                                                      std::filesystem::path project_root,
                                                      std::filesystem::path worktree,
                                                      std::uint16_t cols, std::uint16_t rows);

}  // namespace rovedizi::dispatch
