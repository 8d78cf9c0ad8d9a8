// ListProjectActions, UpsertProjectAction, DeleteProjectAction, RunProjectAction and
// TakeProjectActionSetup: a project's stored actions, the ones its rovedizi.json offers, and
// running one in a terminal of the project.
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include "engine/checkouts/project_actions/project_actions.h"
#include "engine/checkouts/repos/branch_checkouts.h"
#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/terminals/action_env.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/project_setup.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/terminal_params.h"
#include "registry/chats.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
namespace fs = std::filesystem;
using rpc::RpcReply;

namespace {

project_actions::ActionDraft draft_of(const rpc_types::ProjectActionDraft& params) {
  project_actions::ActionDraft draft;
  draft.name = params.name;
  draft.command = params.command;
  draft.icon = static_cast<project_actions::ProjectActionIcon>(params.icon);
  draft.run_on_worktree_create = params.runOnWorktreeCreate.value;
  return draft;
}

// Runs one store operation on the blocking pool and answers its list.
template <class Op>
boost::asio::awaitable<RpcReply> answer_list(Op op) {
  auto listed = co_await util::run_blocking(op);
  if (!listed) co_return RpcReply::error(to_rpc_error(listed.error()));
  co_return RpcReply::value(project_actions::list_json(*listed));
}

boost::asio::awaitable<RpcReply> list_project_actions(Call call) {
  auto params = rpc_types::read_params<rpc_types::ListProjectActionsParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  auto space = resolve_project_space(core, params->spaceId);
  if (!space) co_return std::move(space.error());
  auto service = core.project_actions;
  auto op = [service, space = *space] { return service->list_actions(space.id, space.root); };
  co_return co_await answer_list(op);
}

boost::asio::awaitable<RpcReply> upsert_project_action(Call call) {
  auto params = rpc_types::read_params<rpc_types::UpsertProjectActionParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  auto space = resolve_project_space(core, params->spaceId);
  if (!space) co_return std::move(space.error());
  auto service = core.project_actions;
  std::optional<std::string> action_id;
  if (params->actionId) action_id = *params->actionId;
  auto op = [service, space = *space, action_id, draft = draft_of(params->action)] {
    return service->upsert_action(space.id, space.root, action_id, draft);
  };
  co_return co_await answer_list(op);
}

boost::asio::awaitable<RpcReply> delete_project_action(Call call) {
  auto params = rpc_types::read_params<rpc_types::DeleteProjectActionParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  auto space = resolve_project_space(core, params->spaceId);
  if (!space) co_return std::move(space.error());
  auto service = core.project_actions;
  auto op = [service, space = *space, id = params->actionId] {
    return service->delete_action(space.id, space.root, id);
  };
  co_return co_await answer_list(op);
}

boost::asio::awaitable<RpcReply> run_project_action(Call call) {
  auto params = rpc_types::read_params<rpc_types::RunProjectActionParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  auto space = resolve_project_space(core, params->spaceId);
  if (!space) co_return std::move(space.error());
  const bool canvas = params->chatId == std::string(kSpaceCanvas) + space->id;
  fs::path folder = space->root;
  if (!canvas) {
    std::optional<registry::Chat> chat;
    {
      auto& shared = core.host->registry();
      std::lock_guard lock(shared.mutex);
      chat = registry::get_chat(shared.replica, params->chatId);
    }
    if (!chat) co_return refuse("Project chat not found");
    if (chat->device_id != core.device_id())
      co_return refuse("Project chat belongs to another device");
    if (chat->space_id != space->id) co_return refuse("Project chat belongs to another space");
    if (!chat->cwd) co_return refuse("Project chat has no checkout");
    folder = *chat->cwd;
  }
  // Only the space's repository and its worktrees: a chat folder elsewhere gets no terminal.
  auto checking = repos::check_checkout_on_worker(folder, space->root);
  auto checkout = co_await std::move(checking);
  if (!checkout) co_return refuse("Project chat checkout is unavailable");
  folder = *checkout;
  // The project root as the file system resolves it, like the checkout: a space reached through a
  // link runs its own folder's actions without a worktree variable.
  auto resolve_root = [root = space->root]() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path resolved = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    return resolved;
  };
  auto project_root = co_await util::run_blocking(resolve_root);
  if (!project_root || !util::is_valid_utf8(project_root->string()))
    co_return error_reply(
        EngineError::from(repos::RepoError::of(repos::RepoError::Kind::ProjectRootUnavailable),
                          EngineError::Call::Kind::Refused));
  auto service = core.project_actions;
  auto stored_op = [service, space = *space] {
    return service->stored_actions(space.id, space.root);
  };
  auto stored = co_await util::run_blocking(stored_op);
  if (!stored) co_return RpcReply::error(to_rpc_error(stored.error()));
  auto found = std::find_if(stored->begin(), stored->end(),
                            [&](const auto& a) { return a.id == params->actionId; });
  if (found == stored->end())
    co_return error_reply(EngineError::from(project_actions::ProjectActionError::NotFound,
                                            EngineError::Call::Kind::Refused));
  terminals::ActionToRun action{found->id, found->name, found->command};
  auto running = terminals::action_env(core.terminals, std::move(action), *project_root, folder,
                                       params->cols, params->rows, false);
  auto run = co_await std::move(running);
  if (!run) co_return RpcReply::error(to_rpc_error(run.error()));
  if (!canvas) {
    // A terminal nobody would see must not keep running behind an error.
    if (auto attached = core.terminals->attach_chat(run->terminal.id, params->chatId); !attached) {
      (void)core.terminals->close_terminal(run->terminal.id);
      co_return RpcReply::error(to_rpc_error(attached.error()));
    }
  }
  co_return RpcReply::value(terminals::action_run_json(*run));
}

boost::asio::awaitable<RpcReply> take_project_action_setup(Call call) {
  auto params = rpc_types::read_params<rpc_types::TakeProjectActionSetupParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto outcome = call.rpc->core().project_actions->take_setup(params->chatId, params->commandId);
  json::object out;
  if (!outcome) {
    out["ready"] = false;
    co_return RpcReply::value(std::move(out));
  }
  out["ready"] = true;
  if (outcome->setup_action) {
    out["setupAction"] = *outcome->setup_action;
  } else {
    out["setupAction"] = nullptr;
  }
  if (outcome->setup_error) {
    out["setupError"] = engine::to_string(*outcome->setup_error);
  } else {
    out["setupError"] = nullptr;
  }
  co_return RpcReply::value(std::move(out));
}

}  // namespace

void add_project_action_handlers(HandlerMap& map) {
  map.emplace("ListProjectActions", list_project_actions);
  map.emplace("UpsertProjectAction", upsert_project_action);
  map.emplace("DeleteProjectAction", delete_project_action);
  map.emplace("RunProjectAction", run_project_action);
  map.emplace("TakeProjectActionSetup", take_project_action_setup);
}

}  // namespace rovedizi::dispatch

namespace rovedizi::dispatch {

std::expected<ProjectSpace, rpc::RpcReply> resolve_project_space(EngineHandles& core,
                                                                 const std::string& space_id) {
  std::optional<registry::Space> space;
  {
    auto& shared = core.host->registry();
    std::lock_guard lock(shared.mutex);
    space = registry::get_space(shared.replica, space_id);
  }
  if (!space) return std::unexpected(refuse("Project space not found"));
  if (space->device_id != core.device_id())
    return std::unexpected(refuse("Project space belongs to another device"));
  return ProjectSpace{space->id, fs::path(space->path)};
}

boost::asio::awaitable<SetupStart> start_setup_action(EngineHandlesPtr core, std::string space_id,
                                                      std::filesystem::path project_root,
                                                      std::filesystem::path worktree,
                                                      std::uint16_t cols, std::uint16_t rows) {
  SetupStart out;
  if (!core->project_actions || !core->terminals) co_return out;
  auto service = core->project_actions;
  auto stored_op = [service, space_id, project_root] {
    return service->stored_actions(space_id, project_root);
  };
  auto stored = co_await util::run_blocking(stored_op);
  if (!stored) {
    out.error = engine::to_string(stored.error());
    spdlog::warn("failed to resolve project setup Action space_id={} error={}", space_id,
                 *out.error);
    co_return out;
  }
  auto found = std::find_if(stored->begin(), stored->end(),
                            [](const auto& a) { return a.run_on_worktree_create; });
  if (found == stored->end()) co_return out;
  // The action is told the project's folder as the file system resolves it, as a run from the
  // chat is; the store keeps the folder the space records.
  auto resolve_root = [project_root] {
    std::error_code ec;
    fs::path resolved = fs::canonical(project_root, ec);
    return ec ? project_root : resolved;
  };
  auto resolved_root = co_await util::run_blocking(resolve_root);
  terminals::ActionToRun action{found->id, found->name, found->command};
  auto running = terminals::action_env(core->terminals, std::move(action), resolved_root, worktree,
                                       cols, rows, true);
  auto run = co_await std::move(running);
  if (!run) {
    out.error = engine::to_string(run.error());
    spdlog::warn("failed to start project setup Action space_id={} worktree={} error={}", space_id,
                 worktree.string(), *out.error);
    co_return out;
  }
  out.run = rpc_types::ProjectActionRun{
      run->action_id, run->action_name,
      rpc_types::TerminalInfo{run->terminal.id, run->terminal.cwd, run->terminal.shell}};
  co_return out;
}

}  // namespace rovedizi::dispatch
