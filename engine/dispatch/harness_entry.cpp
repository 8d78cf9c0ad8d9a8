// The agent family methods: the list of families and their switches, the discovery of models,
// skills and slash commands, the title settings and the commit-credit setting, and the release
// of the home folder's search index. Each reads its
// params record and runs on the core's harness registry.
//
// Discovery runs in a folder: the space's, the given path's, the chat's working folder, or the
// user's home folder, in that order of preference.
#include <boost/json/object.hpp>

#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/wire/rpc_types/harness_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/workspace_host/workspace_host.h"
#include "harness/registry/registry_handlers.h"
#include "registry/chats.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/json_write.h"
#include "util/private_files.h"

namespace rovedizi::dispatch {

namespace fs = std::filesystem;
namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

RpcReply reply_of(const harness::HarnessResult<json::value>& result) {
  if (!result) return RpcReply::error(RpcClientError::message(result.error().to_string()));
  return RpcReply::value(*result);
}

RpcReply reply_of(const std::expected<json::value, std::string>& result) {
  if (!result) return RpcReply::error(RpcClientError::message(result.error()));
  return RpcReply::value(*result);
}

boost::asio::awaitable<RpcReply> list_harnesses(Call call) {
  auto listing = harness::list_harnesses_result(*call.rpc->core().harnesses);
  co_return RpcReply::value(co_await std::move(listing));
}

boost::asio::awaitable<RpcReply> set_harness_enabled(Call call) {
  auto params = rpc_types::read_params<rpc_types::SetHarnessEnabledParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto setting = harness::set_harness_enabled_result(*call.rpc->core().harnesses, params->harness,
                                                     params->enabled);
  co_return reply_of(co_await std::move(setting));
}

boost::asio::awaitable<RpcReply> list_models(Call call) {
  auto params = rpc_types::read_params<rpc_types::ListModelsParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  auto listing = harness::list_models_result(*core.harnesses, *core.catalogs, params->harness,
                                             params->force.value);
  co_return reply_of(co_await std::move(listing));
}

// The folder ListSkills and ListCommands look in, or the refusal.
std::expected<fs::path, RpcClientError> discovery_folder(EngineHandles& core,
                                                         const rpc_types::DiscoveryParams& params) {
  auto& shared = core.host->registry();
  if (params.spaceId) {
    std::lock_guard lock(shared.mutex);
    auto space = registry::get_space(shared.replica, *params.spaceId);
    if (!space) return std::unexpected(RpcClientError::bad_params("space not found"));
    return fs::path(space->path);
  }
  if (params.path) return fs::path(*params.path);
  const fs::path& home = core.repos.home;
  if (!params.chatId) return home;
  std::optional<registry::Chat> chat;
  {
    std::lock_guard lock(shared.mutex);
    chat = registry::get_chat(shared.replica, *params.chatId);
  }
  if (!chat) return std::unexpected(RpcClientError::bad_params("chat not found"));
  if (chat->device_id != core.device_id()) {
    return std::unexpected(RpcClientError::bad_params("chat belongs to another device"));
  }
  const std::string cwd = chat->harness_session_cwd.value_or(chat->cwd.value_or("~"));
  if (cwd == "~") return home;
  if (cwd.starts_with("~/")) return home / cwd.substr(2);
  return fs::path(cwd);
}

template <auto Discover>
boost::asio::awaitable<RpcReply> discover(Call call) {
  auto params = rpc_types::read_params<rpc_types::DiscoveryParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  auto folder = discovery_folder(core, *params);
  if (!folder) co_return RpcReply::error(std::move(folder.error()));
  auto listing = Discover(*core.harnesses, params->harness, std::move(*folder));
  co_return reply_of(co_await std::move(listing));
}

boost::asio::awaitable<RpcReply> get_title_settings(Call call) {
  co_return RpcReply::value(harness::title_settings_json(call.rpc->core().harnesses->prefs()));
}

boost::asio::awaitable<RpcReply> set_title_settings(Call call) {
  auto params = rpc_types::read_params<rpc_types::TitleSettings>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto setting = harness::set_title_settings_result(
      *call.rpc->core().harnesses, std::move(params->harness), std::move(params->model));
  co_return reply_of(co_await std::move(setting));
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
    co_return RpcReply::error(
        RpcClientError::message("Cloud machines always credit Rovedizi in their commits."));
  }
  const fs::path file = credit.file;
  if (!file.has_parent_path()) {
    co_return RpcReply::error(RpcClientError::message("settings have no folder"));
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
    co_return RpcReply::error(to_rpc_error(engine::EngineError::io(written.error())));
  }
  credit.enabled = enabled;
  co_return RpcReply::value(commit_credit_state(credit));
}

}  // namespace

void add_harness_handlers(HandlerMap& map) {
  map.emplace("ListHarnesses", list_harnesses);
  map.emplace("SetHarnessEnabled", set_harness_enabled);
  map.emplace("ListModels", list_models);
  map.emplace("ListSkills", discover<&harness::list_skills_result>);
  map.emplace("ListCommands", discover<&harness::list_commands_result>);
  map.emplace("GetTitleSettings", get_title_settings);
  map.emplace("SetTitleSettings", set_title_settings);
  map.emplace("GetCommitCredit", get_commit_credit);
  map.emplace("SetCommitCredit", set_commit_credit);
}

}  // namespace rovedizi::dispatch
