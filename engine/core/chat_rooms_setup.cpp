/*
 * Connects the chat rooms and the connectivity report to the rest of the engine through callbacks.
 * The rooms get a token source, the document store and a lookup of the device hosting a chat; in
 * return the document host's options get a hook that tells the rooms about opened documents. The
 * callbacks hold the host and the rooms weakly, so they extend neither lifetime and give an empty
 * answer or do nothing once their target is gone.
 */
#include "engine/core/chat_rooms_setup.h"

#include "engine/core/registry_room_setup.h"
#include "registry/registry.h"

namespace rovedizi::engine {

namespace asio = boost::asio;

namespace {

// Being signed out becomes an auth error; every other token failure becomes a temporary one that
// keeps its text, so the chat client can tell the two apart.
asio::awaitable<std::expected<std::string, sync::ChatClientError>> chat_token(
    auth::AuthStatePtr auth) {
  auto asking = edge_access_token(std::move(auth));
  auto token = co_await std::move(asking);
  if (token) co_return std::move(*token);
  if (std::holds_alternative<sync::edge::AccessTokenError::SignedOut>(token.error().value)) {
    co_return std::unexpected(sync::ChatClientError::auth("signed out"));
  }
  co_return std::unexpected(
      sync::ChatClientError::temporarily_unavailable(sync::edge::to_string(token.error())));
}

}  // namespace

std::shared_ptr<dochost::chat2::Chat2Rooms> build_chat_rooms(
    asio::any_io_executor executor, const WorkspaceProfile& profile, const std::string& edge_url,
    const auth::AuthStatePtr& auth, const std::string& device_id,
    std::shared_ptr<store::DocsStore> docs, const std::shared_ptr<WorkspaceHost>& host,
    dochost::DocHostOptions& options) {
  // Without a shared workspace, an account or an edge address there is nothing to connect to; the
  // caller gets null and options.chat2_opened stays untouched.
  if (profile.scope == WorkspaceScope::Local || !auth || edge_url.empty()) return nullptr;
  dochost::chat2::Chat2Settings settings;
  settings.edge_base = edge_url;
  settings.device_id = device_id;
  settings.tokens = [auth] { return chat_token(auth); };
  settings.store = std::move(docs);
  std::weak_ptr<WorkspaceHost> weak_host = host;
  settings.host_device = [weak_host,
                          device_id](std::string_view chat_id) -> std::optional<std::string> {
    auto host = weak_host.lock();
    if (!host) return std::nullopt;
    // Held until the lambda returns, so the chat is looked up and its device id copied under the
    // registry's mutex.
    std::lock_guard lock(host->registry().mutex);
    auto chat = registry::get_chat(host->registry().replica, chat_id);
    // Names only another device. An unknown chat, one without a device and one hosted here all
    // give nothing: on "dev-1", a chat of "dev-2" yields "dev-2", a chat of "dev-1" yields none.
    if (!chat || chat->device_id.empty() || chat->device_id == device_id) return std::nullopt;
    return chat->device_id;
  };
  auto rooms = std::make_shared<dochost::chat2::Chat2Rooms>(executor, std::move(settings));
  std::weak_ptr<dochost::chat2::Chat2Rooms> weak = rooms;
  options.chat2_opened = [weak](const dochost::OpenChatDocPtr& entry) {
    if (auto rooms = weak.lock()) rooms->opened(entry);
  };
  return rooms;
}

dochost::ConnectivityInputs connectivity_inputs(bool has_chat_rooms,
                                                const std::shared_ptr<WorkspaceHost>& host) {
  dochost::ConnectivityInputs inputs;
  inputs.edge_configured = has_chat_rooms;
  const std::weak_ptr<WorkspaceHost> weak = host;
  // A room not joined yet counts: the snapshot follows it from its first dial on, rather than
  // reading "disabled" for as long as its stream lasts.
  if (host && (has_chat_rooms || host->has_room())) {
    // Asked anew at each call, so the link's current state is reported. Nothing comes back when
    // the host is gone or has no link.
    inputs.registry = [weak]() -> std::optional<dochost::RegistryLink> {
      auto held = weak.lock();
      if (!held) return std::nullopt;
      auto link = held->room_link();
      if (!link) return std::nullopt;
      return dochost::RegistryLink{link->up, link->retry_at_ms, std::move(link->last_failure)};
    };
  }
  return inputs;
}

}  // namespace rovedizi::engine
