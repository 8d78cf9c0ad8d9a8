#include "engine/core/assembly/registry_room_setup.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/assembly/sync_nudges.h"
#include "util/wake_set.h"

namespace rovedizi::engine {

namespace asio = boost::asio;

namespace {

// The receivers a credential wait keeps between calls, so no change between two waits is
// missed: the sign-in state and the auth epoch (sign-ins, refreshes, switches, sign-outs).
struct CredentialWatch {
  util::WatchReceiver<auth::SignInState> sign_in;
  util::WatchReceiver<std::uint64_t> epoch;
};

asio::awaitable<void> next_change(std::shared_ptr<CredentialWatch> watch) {
  for (;;) {
    const bool sign_in_open = !watch->sign_in.closed();
    const bool epoch_open = !watch->epoch.closed();
    if (sign_in_open && epoch_open) {
      auto waiting = util::first_change(std::nullopt, watch->sign_in, watch->epoch);
      if ((co_await std::move(waiting)).open) co_return;
      continue;  // that one closed: wait on the other
    }
    if (sign_in_open || epoch_open) {
      auto waiting = sign_in_open ? watch->sign_in.changed() : watch->epoch.changed();
      const bool changed = co_await std::move(waiting);
      if (changed) co_return;
      continue;
    }
    // The account state has ended (shutdown): nothing changes any more.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await never.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// The source lives in this coroutine's frame.
asio::awaitable<std::expected<std::string, sync::edge::AccessTokenError>> edge_access_token(
    auth::AuthStatePtr auth) {
  const EdgeTokenSource source(std::move(auth));
  auto getting = source.token();
  co_return co_await std::move(getting);
}

std::function<asio::awaitable<void>()> credential_changes(const auth::AuthStatePtr& auth) {
  auto watch = std::make_shared<CredentialWatch>(
      CredentialWatch{auth->sign_in(), auth->epoch.sender.subscribe()});
  return [watch] { return next_change(watch); };
}

std::optional<registry_replica::RegistryRoomConfig> registry_room_config(
    const registry_replica::WorkspaceProfile& profile, const std::string& edge_url,
    const auth::AuthStatePtr& auth) {
  if (profile.scope == registry_replica::WorkspaceScope::Local || !auth || edge_url.empty())
    return std::nullopt;
  registry_replica::RegistryRoomConfig room;
  room.edge_url = edge_url;
  room.token = [auth] { return edge_access_token(auth); };
  room.credentials_changed = credential_changes(auth);
  return room;
}

}  // namespace rovedizi::engine
