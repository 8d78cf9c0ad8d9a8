#include "engine/core/assembly/previews.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/accounts/agent_accounts/service.h"
#include "engine/checkouts/repos/chat_folder.h"
#include "engine/core/assembly/core.h"
#include "engine/core/assembly/registry_room_setup.h"
#include "engine/error/debug_text.h"
#include "preview/login_relay/login_relay.h"
#include "preview/webrtc/settings.h"
#include "registry/chats.h"
#include "registry/registry.h"
#include "sync/edge/access_token_error.h"
#include "util/decimal.h"
#include "util/env.h"
#include "util/utf8.h"

namespace rovedizi::engine {

namespace fs = std::filesystem;

fs::path previews_file(const fs::path& profile_folder) {
  return profile_folder / "previews.json";
}

std::shared_ptr<preview::PreviewServices> open_previews(boost::asio::any_io_executor executor,
                                                        const fs::path& profile_folder,
                                                        const std::string& device_id,
                                                        const std::string& device_name,
                                                        preview::Names names) {
  preview::PreviewCatalog::Settings settings;
  settings.registry_path = previews_file(profile_folder);
  settings.device_id = device_id;
  settings.device_name = device_name;
  settings.names = std::move(names);
  auto catalog = std::make_shared<preview::PreviewCatalog>(executor, std::move(settings));
  return std::make_shared<preview::PreviewServices>(std::move(executor), std::move(catalog));
}

std::optional<preview::CoordinatorSettings> coordinator_settings(
    const registry_replica::WorkspaceProfile& profile, const std::string& edge_url,
    const auth::AuthStatePtr& auth, const util::EnvLookup& env) {
  if (!auth || edge_url.empty()) return std::nullopt;
  if (profile.scope == registry_replica::WorkspaceScope::Local) return std::nullopt;
  if (profile.scope == registry_replica::WorkspaceScope::Development) {
    auto login = env("REDUVUDA_ZAVA_VIRAZ");
    if (!login || util::is_blank(*login, util::WhiteSpace::Ascii)) return std::nullopt;
  }
  preview::CoordinatorSettings settings;
  settings.base_url = edge_url;
  settings.path_identifier = profile.org_id;
  // A fresh access token for every session.
  settings.token_source =
      [auth]() -> boost::asio::awaitable<std::expected<std::string, util::KeptError>> {
    auto token = co_await edge_access_token(auth);
    if (!token) co_return std::unexpected(util::KeptError(std::move(token.error())));
    co_return std::move(*token);
  };
  return settings;
}

std::optional<std::uint16_t> parse_preview_port(std::string_view text) {
  auto port = util::parse_unsigned_decimal(util::trim(text));
  if (!port || *port > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

preview::ListenerOptions preview_listener(const util::EnvLookup& env) {
  preview::ListenerOptions options;
  // Raw, so that a value that is not even text is reported too; a blank one counts as unset.
  auto text = util::env_nonempty(env, "ROVEDIZI_PREVIEW_PORT");
  if (!text || util::trim(*text).empty()) return options;
  if (auto port = parse_preview_port(*text)) {
    options.port = *port;
  } else {
    spdlog::warn("previews: ROVEDIZI_PREVIEW_PORT={} is not a port number (0 to 65535); using {}",
                 engine::debug_quoted(*text), options.port);
  }
  return options;
}

void start_previews(EngineCore& core, std::optional<preview::CoordinatorSettings> coordinator,
                    const util::EnvLookup& env) {
  if (!core.previews || !core.host) return;
  preview::DiscoveryOptions discovery;
  // Read on the blocking pool under the registry's lock, which snapshot saves share, and only
  // when the registry changed since the last pass (every write and every sync change counts
  // one revision).
  struct KnownRoots {
    std::optional<std::uint64_t> revision;  // guarded by the registry's mutex, as the list
    std::shared_ptr<const std::vector<std::string>> roots;
  };
  // Each chat's folder as its runs use it: a scratch path or "~" taken as written would be
  // looked up in the engine's own working folder. A folder that names no absolute path (a "~"
  // without a home folder) is left out.
  std::optional<std::string> home;
  if (!core.repos.home.empty()) home = core.repos.home.string();
  discovery.roots = [registry = core.host->shared_registry(), id = core.device_id(),
                     scratch = repos::scratch_root(core.data_dir), home,
                     known = std::make_shared<KnownRoots>()] {
    std::lock_guard lock(registry->mutex);
    const auto& replica = registry->replica;
    if (known->revision == replica.revision) return known->roots;
    known->revision = replica.revision;
    std::vector<std::string> roots;
    for (const auto& stored : registry::chat_folders_of_device(replica, id)) {
      auto folder = repos::chat_folder_path(stored, scratch, home);
      if (std::filesystem::path(folder).is_absolute()) roots.push_back(std::move(folder));
    }
    known->roots = std::make_shared<const std::vector<std::string>>(std::move(roots));
    return known->roots;
  };
  discovery.engine_pid = static_cast<std::uint32_t>(::getpid());
  preview::PeerOptions peers;
  peers.hub.network = preview::webrtc::read_network_settings(env ? env : util::process_env());
  if (core.agent_accounts) {
    // The waiting sign-in table lives in the accounts service; the alias keeps it alive.
    peers.logins = std::shared_ptr<preview::LoginRelayRegistry>(core.agent_accounts,
                                                                &core.agent_accounts->relay());
  }
  core.previews->start(std::move(discovery), preview_listener(env ? env : util::process_env()),
                       std::move(coordinator), std::move(peers));
}

}  // namespace rovedizi::engine
