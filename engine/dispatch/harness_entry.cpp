// The agent family methods: the list of families and their switches, the discovery of models,
// skills and slash commands, the title settings and the commit-credit setting, and the release
// of the home folder's search index. Each reads its
// params record and runs on the core's harness registry.
//
// Discovery runs in a folder (the workspace target's, the chat's, or the user's home folder),
// while no update of the family runs, as a task that outlives a caller that goes away.
#include <boost/json/object.hpp>

#include "engine/checkouts/repos/chat_folder.h"
#include "engine/checkouts/repos/pickers.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/workspace_target.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/harness_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "harness/families/registry_handlers.h"
#include "harness/install/agent_service.h"
#include "registry/chats.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/json_write.h"
#include "util/private_files.h"

namespace rovedizi::dispatch {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace install = harness::install;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

// Why the commit credit setting is not stored.
enum class CommitCreditError {
  NoSettingsFolder,  // the setting's file has no folder to live in
};

std::string to_string(CommitCreditError error) {
  switch (error) {
    case CommitCreditError::NoSettingsFolder:
      return "settings have no folder";
  }
  return "commit credit not stored";
}

RpcReply reply_of(install::MethodResult result) {
  if (!result) return error_reply(EngineError::from(std::move(result.error())));
  return RpcReply::value(std::move(*result));
}

boost::asio::awaitable<RpcReply> list_harnesses(Call call) {
  auto listing = harness::list_harnesses_result(*call.rpc->core().harnesses);
  co_return RpcReply::value(co_await std::move(listing));
}

boost::asio::awaitable<RpcReply> set_harness_enabled(Call call) {
  auto params = rpc_types::read_params<rpc_types::SetHarnessEnabledParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  auto setting =
      harness::set_harness_enabled_result(*core.harnesses, params->harness, params->enabled);
  auto listing = co_await std::move(setting);
  if (!listing) co_return error_reply(EngineError::from(listing.error()));
  // The agent updates follow the new set: a family switched off stops updating.
  if (core.agents) {
    auto enabling = core.harnesses->enabled_kinds();
    auto enabled = co_await std::move(enabling);
    core.agents->updater->refresh_enabled(enabled);
  }
  co_return RpcReply::value(std::move(*listing));
}

enum class Discovery { Models, Skills, Commands };

// The task a discovery runs as, which names its failures.
install::OwnTask task_of(Discovery kind) {
  return kind == Discovery::Models   ? install::OwnTask::ModelDiscovery
         : kind == Discovery::Skills ? install::OwnTask::SkillDiscovery
                                     : install::OwnTask::CommandDiscovery;
}

// The body of a discovery task. The registry's discovery holds the family's run lock shared
// while it runs (ListModels hands its hold on to the catalog's refresh), whether or not the
// caller still waits.
boost::asio::awaitable<install::MethodResult> discovery_task(
    std::shared_ptr<harness::HarnessRegistry> registry,
    std::shared_ptr<harness::model_catalog::CatalogStore> catalogs, Discovery kind,
    harness::HarnessKind family, fs::path folder, bool force) {
  harness::HarnessResult<json::value> listed;
  if (kind == Discovery::Models) {
    auto listing = harness::list_models_result(*registry, *catalogs, family, force);
    listed = co_await std::move(listing);
  } else if (kind == Discovery::Skills) {
    auto listing = harness::list_skills_result(*registry, family, std::move(folder));
    listed = co_await std::move(listing);
  } else {
    auto listing = harness::list_commands_result(*registry, family, std::move(folder));
    listed = co_await std::move(listing);
  }
  if (!listed) co_return std::unexpected(install::InstallError::failed(std::move(listed.error())));
  co_return std::move(*listed);
}

// Runs the discovery as a task of the core: a caller that goes away leaves it to finish, and
// it waits out a running update of the family before it uses the program.
boost::asio::awaitable<RpcReply> discover(EngineHandlesPtr core, Discovery kind,
                                          harness::HarnessKind family, fs::path folder,
                                          bool force) {
  if (core->tasks.closed()) {
    auto stopping =
        install::InstallError::of_task(install::InstallError::Kind::EngineStopping, task_of(kind));
    co_return error_reply(EngineError::from(std::move(stopping), EngineError::Call::Kind::Refused));
  }
  auto task =
      discovery_task(core->harnesses, core->catalogs, kind, family, std::move(folder), force);
  auto running = install::run_as_own_task(core->tasks, std::move(task), task_of(kind));
  co_return reply_of(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> list_models(Call call) {
  auto params = rpc_types::read_params<rpc_types::ListModelsParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto listing =
      discover(call.rpc->core_ptr(), Discovery::Models, params->harness, {}, params->force.value);
  co_return co_await std::move(listing);
}

// The folder ListSkills and ListCommands look in: the workspace target a space or a path
// names; a chat's folder (its session's, once an agent session has run, else its stored
// folder, a scratch folder created when missing); else the user's home folder.
boost::asio::awaitable<std::expected<fs::path, EngineError>> resolve_discovery_folder(
    EngineHandlesPtr core, rpc_types::DiscoveryParams params) {
  rpc_types::WorkspaceTarget target;
  target.chatId = params.chatId;
  target.spaceId = params.spaceId;
  target.checkoutPath = params.path;
  if (!params.spaceId && !params.path && params.chatId) {
    std::optional<registry::Chat> chat;
    {
      auto& shared = core->host->registry();
      std::lock_guard lock(shared.mutex);
      chat = registry::get_chat(shared.replica, *params.chatId);
    }
    if (!chat) co_return std::unexpected(EngineError::bad_params("chat not found"));
    if (chat->device_id != core->device_id())
      co_return std::unexpected(EngineError::bad_params("chat belongs to another device"));
    if (!chat->harness_session_harness) {
      std::optional<std::string> home;
      if (!core->repos.home.empty()) home = core->repos.home.string();
      auto create = [stored = chat->cwd.value_or("~"),
                     scratch = repos::scratch_root(core->data_dir),
                     home] { return repos::create_chat_folder(stored, scratch, home); };
      auto created = co_await util::run_blocking(create);
      if (!created) co_return std::unexpected(EngineError::from(created.error()));
      co_return fs::path(*created);
    }
  }
  if (params.spaceId || params.path || params.chatId) {
    auto resolving = resolve_workspace_target(core->workspace_files, std::move(target));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    co_return resolved->root;
  }
  if (!core->workspace_files)
    co_return std::unexpected(
        EngineError::from(repos::RepoError::of(repos::RepoError::Kind::NoHomeDir)));
  auto find_home = [env = home_env(core->workspace_files->config())] {
    return repos::require_home_dir(env);
  };
  auto home = co_await util::run_blocking(find_home);
  if (!home) co_return std::unexpected(EngineError::from(home.error()));
  co_return *home;
}

template <Discovery kKind>
boost::asio::awaitable<RpcReply> discover_in_folder(Call call) {
  auto params = rpc_types::read_params<rpc_types::DiscoveryParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  const auto family = params->harness;
  auto resolving = resolve_discovery_folder(call.rpc->core_ptr(), std::move(*params));
  auto folder = co_await std::move(resolving);
  if (!folder) co_return error_reply(folder.error());
  auto listing = discover(call.rpc->core_ptr(), kKind, family, std::move(*folder), false);
  co_return co_await std::move(listing);
}

boost::asio::awaitable<RpcReply> get_title_settings(Call call) {
  co_return RpcReply::value(harness::title_settings_json(call.rpc->core().harnesses->prefs()));
}

boost::asio::awaitable<RpcReply> set_title_settings(Call call) {
  auto params = rpc_types::read_params<rpc_types::TitleSettings>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto setting = harness::set_title_settings_result(
      *call.rpc->core().harnesses, std::move(params->harness), std::move(params->model));
  auto stored = co_await std::move(setting);
  if (!stored) co_return error_reply(EngineError::from(stored.error()));
  co_return RpcReply::value(std::move(*stored));
}

json::value commit_credit_state(const CommitCreditSettings& credit) {
  json::object o;
  o["enabled"] = credit.cloud_device || credit.enabled;
  o["cloud"] = credit.cloud_device;
  return o;
}

boost::asio::awaitable<RpcReply> get_commit_credit(Call call) {
  co_return RpcReply::value(commit_credit_state(call.rpc->core().commit_credit));
}

boost::asio::awaitable<RpcReply> set_commit_credit(Call call) {
  auto params = rpc_types::read_params<rpc_types::CommitCreditParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& credit = call.rpc->core().commit_credit;
  if (credit.cloud_device) {
    co_return error_reply(
        EngineError::refused("Cloud machines always credit Rovedizi in their commits."));
  }
  const fs::path file = credit.file;
  if (!file.has_parent_path()) {
    co_return error_reply(EngineError::from(CommitCreditError::NoSettingsFolder));
  }
  const bool enabled = params->enabled;
  auto write = [file, enabled]() -> std::expected<void, std::error_code> {
    std::error_code ec;
    util::create_private_dirs(file.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    json::object o;
    o["enabled"] = enabled;
    return util::write_file_atomic(file, util::json_pretty(o) + "\n", util::kPrivateFileMode);
  };
  auto written = co_await util::run_blocking(write);
  if (!written) {
    co_return error_reply(EngineError::io(written.error()));
  }
  credit.enabled = enabled;
  co_return RpcReply::value(commit_credit_state(credit));
}

}  // namespace

void add_harness_handlers(HandlerMap& map) {
  map.emplace("ListHarnesses", list_harnesses);
  map.emplace("SetHarnessEnabled", set_harness_enabled);
  map.emplace("ListModels", list_models);
  map.emplace("ListSkills", discover_in_folder<Discovery::Skills>);
  map.emplace("ListCommands", discover_in_folder<Discovery::Commands>);
  map.emplace("GetTitleSettings", get_title_settings);
  map.emplace("SetTitleSettings", set_title_settings);
  map.emplace("GetCommitCredit", get_commit_credit);
  map.emplace("SetCommitCredit", set_commit_credit);
}

}  // namespace rovedizi::dispatch
