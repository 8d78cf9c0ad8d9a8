// The device pickers: ListFolders, ListDrives, SearchHomeFolders, SearchFiles and
// ReleaseHomeFolderSearch. Each picker's file work runs on its named worker thread and is
// waited for at most 6 seconds from the call's start; a late answer is dropped. The threads'
// families live for the process: a thread stuck on a volume that does not answer must not hold
// up anything that ends.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/repos/names.h"
#include "engine/checkouts/repos/pickers.h"
#include "engine/checkouts/workspace/search/device_search.h"
#include "engine/checkouts/workspace/search/requests.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/workers.h"
#include "engine/dispatch/workspace_target.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/repo_params.h"
#include "engine/wire/rpc_types/workspace_params.h"
#include "engine/wire/rpc_types/write_result.h"
#include "util/blocking.h"

namespace rovedizi::dispatch {

namespace fs = std::filesystem;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

constexpr std::size_t kCandidateCap = 32;
constexpr std::size_t kDefaultHomeMatches = 20;

struct PickerFamilies {
  std::shared_ptr<WorkerFamily> folders = std::make_shared<WorkerFamily>("folder-list");
  std::shared_ptr<WorkerFamily> drives = std::make_shared<WorkerFamily>("drive-list");
  std::shared_ptr<WorkerFamily> home = std::make_shared<WorkerFamily>("home-folder-search");
  std::shared_ptr<WorkerFamily> files = std::make_shared<WorkerFamily>("file-search");
};

// Never destroyed: see the file comment.
PickerFamilies& families() {
  static auto* made = new PickerFamilies();
  return *made;
}

boost::asio::awaitable<RpcReply> list_folders(Call call) {
  auto params = rpc_types::read_params<rpc_types::ListFoldersParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = call.rpc->core().workspace_files;
  if (!service) co_return refuse("workspace file service is unavailable");
  const bool given = params->path && !workspace::search::trim_query(*params->path).empty();
  std::optional<std::string> path;
  if (given) path = *params->path;
  WorkerJob job = [path, env = home_env(service->config())]() -> WorkerResult {
    fs::path folder;
    if (path) {
      folder = repos::absolute_path(*path);
    } else {
      auto home = repos::require_home_dir(env);
      if (!home) return std::unexpected(EngineError::from(home.error()));
      folder = *home;
    }
    auto listed = repos::list_folder_entries(folder);
    if (!listed) return std::unexpected(EngineError::from(listed.error()));
    return json_of(*listed);
  };
  auto running = run_named_worker(families().folders, std::move(job), WorkerUse::FolderListing);
  co_return result_reply(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> list_drives(Call) {
  WorkerJob job = []() -> WorkerResult { return json_of(repos::list_volume_drives()); };
  auto running = run_named_worker(families().drives, std::move(job), WorkerUse::DriveListing);
  co_return result_reply(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> search_home_folders(Call call) {
  auto params = rpc_types::read_params<rpc_types::SearchHomeFoldersRequest>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  if (workspace::search::query_chars(params->query) > workspace::search::kMaxQueryChars)
    co_return error_reply(
        EngineError::bad_params("SearchHomeFolders query must not exceed 256 characters"));
  auto service = call.rpc->core().workspace_files;
  if (!service) co_return refuse("workspace file service is unavailable");
  const std::size_t limit = params->limit ? *params->limit : kDefaultHomeMatches;
  WorkerJob job = [search = service->search(), env = home_env(service->config()),
                   query = params->query, limit]() -> WorkerResult {
    auto home = repos::require_home_dir(env);
    if (!home) return std::unexpected(EngineError::from(home.error()));
    auto found = workspace::search::search_home_folders(*search, *home, query, limit);
    if (!found) return std::unexpected(EngineError::from(std::move(found.error())));
    return json_of(*found);
  };
  auto running = run_named_worker(families().home, std::move(job), WorkerUse::FolderSearch);
  co_return result_reply(co_await std::move(running));
}

// The file paths a tool call names, for the tool calls that read, write or edit a file, apply
// a patch or search a path.
std::optional<std::string> tool_path(const chat_doc::ToolCall& call) {
  using T = chat_doc::ToolCall;
  if (auto* c = std::get_if<T::ReadFile>(&call.value)) return c->path;
  if (auto* c = std::get_if<T::WriteFile>(&call.value)) return c->path;
  if (auto* c = std::get_if<T::EditFile>(&call.value)) return c->path;
  if (auto* c = std::get_if<T::ApplyPatch>(&call.value)) return c->path;
  if (auto* c = std::get_if<T::Search>(&call.value)) return c->path;
  return std::nullopt;
}

void add_candidate(std::vector<std::string>& into, std::string path) {
  if (into.size() >= kCandidateCap) return;
  if (workspace::search::trim_query(path).empty()) return;
  if (std::find(into.begin(), into.end(), path) != into.end()) return;
  into.push_back(std::move(path));
}

boost::asio::awaitable<RpcReply> search_files(Call call) {
  auto params = rpc_types::read_params<rpc_types::FileSearchParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  if (workspace::search::query_chars(params->query) > workspace::search::kMaxQueryChars)
    co_return error_reply(
        EngineError::bad_params("SearchFiles query must not exceed 256 characters"));
  auto& core = call.rpc->core();
  auto service = core.workspace_files;
  if (!service) co_return refuse("workspace file service is unavailable");
  rpc_types::WorkspaceTarget target;
  target.chatId = params->chatId;
  target.spaceId = params->spaceId;
  target.checkoutPath = params->path;
  auto resolving = resolve_workspace_target(service, target);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return error_reply(resolved.error());
  std::vector<std::string> candidates;
  if (params->chatId && params->query.empty() && core.chats) {
    auto opening = core.chats->get_chat_doc(*params->chatId);
    auto entry = co_await std::move(opening);
    if (entry) {
      auto read = [doc = (*entry)->doc] {
        return chat_doc::schema::read_messages(*doc).value_or(
            std::vector<chat_doc::SessionMessageEntry>{});
      };
      auto messages = co_await util::run_blocking(read);
      for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        for (auto p = m->parts.rbegin(); p != m->parts.rend(); ++p) {
          if (auto* tool = std::get_if<chat_doc::MessagePart::Tool>(&p->value))
            if (auto path = tool_path(tool->call)) add_candidate(candidates, *path);
        }
      }
    }
    if (core.diff_sync) {
      const auto& statuses = core.diff_sync->status_list();
      if (statuses)
        for (const auto& status : *statuses)
          if (status.checkoutId == resolved->checkout_id)
            for (const auto& changed : status.entries) add_candidate(candidates, changed.path);
    }
  }
  WorkerJob job = [search = service->search(), root = resolved->root, query = params->query,
                   candidates]() -> WorkerResult {
    auto found = workspace::search::search_device_files(*search, root, query, candidates);
    if (!found) return std::unexpected(EngineError::from(std::move(found.error())));
    return json_of(*found);
  };
  auto running = run_named_worker(families().files, std::move(job), WorkerUse::FileSearch);
  co_return result_reply(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> release_home_folder_search(Call call) {
  auto service = call.rpc->core().workspace_files;
  if (!service) co_return RpcReply::value(boost::json::object());
  auto search = service->search();
  // No home folder: nothing was indexed for it.
  if (!search->home_root()) co_return RpcReply::value(boost::json::object());
  auto release = [search, root = *search->home_root()] { search->release_home_folder(root); };
  co_await util::run_blocking(release);
  co_return RpcReply::value(boost::json::object());
}

}  // namespace

void add_picker_handlers(HandlerMap& map) {
  map.emplace("ListFolders", list_folders);
  map.emplace("ListDrives", list_drives);
  map.emplace("SearchHomeFolders", search_home_folders);
  map.emplace("SearchFiles", search_files);
  map.emplace("ReleaseHomeFolderSearch", release_home_folder_search);
}

}  // namespace rovedizi::dispatch
