// WatchPreviews: the preview panel of one chat. Each item holds the catalog's services of the
// chat's device and project folder, the local proxy's port and problem text, the project's name
// and whether another device hosts the chat. A new item follows every change of the catalog's
// snapshot or of the chat rows; the chat row is read again for each item.
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "engine/checkouts/repos/chat_folder.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/watch_stream.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "preview/service.h"
#include "registry/chats.h"
#include "util/blocking.h"
#include "util/json_write.h"
#include "util/utf8.h"
#include "util/wake_set.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

// A path's components, without repeated or trailing separators and "." past the first.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& part : fs::path(path)) {
    const std::string& text = part.native();
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

struct ChatScope {
  std::string device_id;
  std::optional<std::string> cwd;
};

std::optional<ChatScope> chat_scope(registry_replica::RegistryReplica& host,
                                    const std::string& chat_id) {
  std::lock_guard lock(host.registry().mutex);
  auto chat = registry::get_chat(host.registry().replica, chat_id);
  if (!chat) return std::nullopt;
  return ChatScope{chat->device_id, chat->cwd};
}

// The chat's row as the call reads it before streaming: a row this registry cannot read
// answers its reading error, a missing one "Project session not found".
std::optional<RpcReply> chat_refusal(registry_replica::RegistryReplica& host,
                                     const std::string& chat_id) {
  std::optional<registry::RegistryRow> row;
  {
    std::lock_guard lock(host.registry().mutex);
    row = registry::get_row(host.registry().replica, "chats", chat_id);
  }
  if (!row) return error_reply(EngineError::not_found("Project session not found"));
  auto chat = registry::decode_chat(registry::row_to_json(std::move(row->fields)));
  if (!chat) return error_reply(EngineError::doc(crdt::DocError::json(std::move(chat.error()))));
  return std::nullopt;
}

class PreviewsStream final : public LatestStateStream {
 public:
  PreviewsStream(EngineRpcPtr rpc, std::string chat_id,
                 util::WatchReceiver<preview::SnapshotPtr> previews,
                 util::WatchReceiver<registry_replica::ChatsView> chats)
      : rpc_(std::move(rpc)),
        chat_id_(std::move(chat_id)),
        previews_(std::move(previews)),
        chats_(std::move(chats)) {}

  asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    if (!first_) {
      auto woke = co_await util::first_change(std::nullopt, previews_, chats_);
      if (!woke.open) co_return std::nullopt;
    }
    previews_.mark_seen();
    chats_.mark_seen();
    preview::SnapshotPtr snapshot = previews_.borrow();
    auto& core = rpc_->core();
    std::optional<ChatScope> scope;
    if (core.host) scope = chat_scope(*core.host, chat_id_);
    if (!scope) scope = ChatScope{};

    const bool remote = scope->device_id != core.device_id();
    std::optional<std::string> path = scope->cwd;
    if (path && !remote) {
      // The folder as the chat's runs use it, never a "~" form read in the engine's own one.
      std::optional<std::string> home;
      if (!core.repos.home.empty()) home = core.repos.home.string();
      auto resolve = [stored = *path, scratch = repos::scratch_root(core.data_dir), home] {
        const std::string folder = repos::chat_folder_path(stored, scratch, home);
        if (!fs::path(folder).is_absolute()) return stored;
        std::error_code ec;
        fs::path resolved = fs::canonical(folder, ec);
        return ec ? stored : resolved.string();
      };
      path = co_await util::run_blocking(resolve);
    }
    std::vector<std::string> parts;
    json::value project_name = nullptr;
    if (path) {
      parts = components(*path);
      if (!parts.empty() && parts.back() != "/" && parts.back() != ".." && parts.back() != ".")
        project_name = json::string(util::utf8_lossy(parts.back()));
    }

    std::string out = "{\"services\":[";
    bool any = false;
    if (path) {
      for (const auto& service : snapshot->services) {
        if (service.device_id != scope->device_id) continue;
        if (components(service.project_cwd) != parts) continue;
        if (any) out += ',';
        util::json_append(out, preview::service_json(service));
        any = true;
      }
    }
    out += "],\"proxyPort\":" + std::to_string(snapshot->proxy_port) + ",\"error\":";
    if (snapshot->error)
      util::json_append_string(out, *snapshot->error);
    else
      out += "null";
    out += ",\"projectName\":";
    util::json_append(out, project_name);
    out += ",\"remote\":";
    out += remote ? "true" : "false";
    out += '}';
    first_ = false;
    co_return std::make_shared<const std::string>(std::move(out));
  }

 private:
  EngineRpcPtr rpc_;
  std::string chat_id_;
  util::WatchReceiver<preview::SnapshotPtr> previews_;
  util::WatchReceiver<registry_replica::ChatsView> chats_;
  bool first_ = true;
};

asio::awaitable<RpcReply> watch_previews(Call call) {
  auto params = rpc_types::read_params<rpc_types::WatchPreviewsParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  if (!core.host) co_return error_reply(EngineError::not_found("Project session not found"));
  if (auto refused = chat_refusal(*core.host, params->chatId)) co_return std::move(*refused);
  if (!core.previews)
    co_return error_reply(EngineError::unavailable("Preview discovery unavailable"));
  auto previews = core.previews->catalog()->subscribe();
  auto chats = core.host->chats();
  co_return RpcReply::stream(std::make_unique<PreviewsStream>(
      std::move(call.rpc), std::move(params->chatId), std::move(previews), std::move(chats)));
}

}  // namespace

void add_preview_handlers(HandlerMap& map) {
  map.emplace("WatchPreviews", watch_previews);
}

}  // namespace rovedizi::dispatch
