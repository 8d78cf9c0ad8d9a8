#include "engine/accounts/agent_accounts/accounts.h"

#include <spdlog/spdlog.h>

#include "engine/accounts/agent_accounts/account_families.h"
#include "engine/accounts/agent_accounts/stores/claude_lock.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/identity.h"
#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "engine/accounts/agent_accounts/stores/profiles.h"
#include "engine/accounts/agent_accounts/usage/probes.h"
#include "util/ascii.h"
#include "util/blocking.h"

namespace rovedizi::agent_accounts {

namespace asio = boost::asio;
namespace json = boost::json;
using proto::HarnessKind;

namespace {

std::expected<void, AccountError> in_account(std::expected<void, stores::LoginStoreError> done) {
  if (!done) return std::unexpected(AccountError::of_store(std::move(done.error())));
  return {};
}

std::expected<void, AccountError> write_live(const AgentStorePaths& paths, const Slot& slot) {
  const auto& family = account_family(slot.harness);
  if (family.store == LiveStore::Provider) {
    if (!slot.store_key)
      return std::unexpected(AccountError::of(AccountError::Case::SlotNoProvider));
    return in_account(
        stores::write_provider_login(paths, slot.harness, *slot.store_key, slot.credentials));
  }
  if (!family.write_live) return std::unexpected(AccountError::unsupported(slot.harness));
  return in_account(family.write_live(paths, slot));
}

}  // namespace

asio::awaitable<std::optional<std::string>> live_account_key(AgentAccountsPtr service,
                                                             HarnessKind harness,
                                                             std::optional<std::string> store_key) {
  const auto paths = service->paths();
  const auto now = service->now_ms();
  const auto& family = account_family(harness);
  if (family.store == LiveStore::Provider) {
    if (!store_key) co_return std::nullopt;
    auto family = stores::provider_kind(harness, *store_key);
    if (!family) co_return std::nullopt;
    const std::string provider = *store_key;
    auto read = [paths, harness, provider] {
      return stores::read_provider_entry(paths, harness, provider);
    };
    auto entry = co_await util::run_blocking(read);
    if (!entry) co_return std::nullopt;
    auto fetching = stores::fetch_profile(service, provider, *entry, *family, harness);
    auto login = co_await std::move(fetching);
    if (!login) co_return std::nullopt;
    co_return login->account_key;
  }
  if (!family.live_key) co_return std::nullopt;
  auto read = [paths, live_key = family.live_key, now] { return live_key(paths, now); };
  co_return co_await util::run_blocking(read);
}

asio::awaitable<std::expected<void, AccountError>> sync_live_login(AgentAccountsPtr service,
                                                                   Slot slot) {
  const auto& family = account_family(slot.harness);
  std::optional<stores::ClaudeLoginLock> lock;
  if (family.store == LiveStore::Claude) {
    auto taking = stores::lock_claude_login(service->paths(), service->tasks());
    auto taken = co_await std::move(taking);
    if (!taken) co_return std::unexpected(AccountError::of_store(taken.error()));
    lock.emplace(std::move(*taken));
  }
  auto reading = live_account_key(service, slot.harness, slot.store_key);
  auto live = co_await std::move(reading);
  const auto paths = service->paths();
  const auto now = service->now_ms();
  bool write = false;
  bool live_expired = false;
  if (family.live_usable) {
    auto usable = [paths, live_usable = family.live_usable, now] {
      return live_usable(paths, now);
    };
    live_expired = !co_await util::run_blocking(usable);
  }
  if (live_expired) {
    write = true;
  } else if (live) {
    write = *live == slot.account_key;
  } else if (family.store == LiveStore::Provider) {
    if (slot.store_key) {
      const auto harness = slot.harness;
      const auto provider = *slot.store_key;
      auto job_1 = [paths, harness, provider] {
        return stores::read_provider_entry(paths, harness, provider);
      };
      auto entry = co_await util::run_blocking(job_1);
      write = !entry;
    }
  } else {
    write = true;
  }
  if (!write) co_return std::expected<void, AccountError>{};
  if (family.writes_live()) {
    auto job = [paths, slot] { return write_live(paths, slot); };
    auto written = co_await util::run_blocking(job);
    if (!written) co_return written;
  }
  service->clear_claude_credential_cache();
  co_return std::expected<void, AccountError>{};
}

asio::awaitable<std::expected<AgentAccountsSnapshot, AccountError>> list_agent_accounts(
    AgentAccountsPtr service, bool force_usage) {
  auto locking = service->operation_lock().lock();
  auto guard = co_await std::move(locking);
  auto listing = list_with_usage(service, force_usage);
  co_return co_await std::move(listing);
}

asio::awaitable<std::expected<AgentAccountsSnapshot, AccountError>> activate_account(
    AgentAccountsPtr service, HarnessKind harness, std::string account_id) {
  const auto& family = account_family(harness);
  if (family.store == LiveStore::Listed)
    co_return std::unexpected(AccountError::of(AccountError::Case::HermesReorder));
  auto locking = service->operation_lock().lock();
  auto guard = co_await std::move(locking);
  std::optional<stores::ClaudeLoginLock> claude_lock;
  if (family.store == LiveStore::Claude) {
    auto taking = stores::lock_claude_login(service->paths(), service->tasks());
    auto taken = co_await std::move(taking);
    if (!taken) co_return std::unexpected(AccountError::of_store(taken.error()));
    claude_lock.emplace(std::move(*taken));
  }
  service->clear_claude_credential_cache();
  {
    auto listing = list_with_usage(service, false);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(listed.error());
  }
  const auto paths = service->paths();
  auto job_2 = [paths, harness] { return stores::list_slots(paths.data_dir, harness); };
  auto slots = co_await util::run_blocking(job_2);
  auto found =
      std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.id == account_id; });
  if (found == slots.end())
    co_return std::unexpected(AccountError::of(AccountError::Case::SlotGone));
  Slot slot = *found;
  if (family.store == LiveStore::Claude) {
    const json::value* state = slot.credentials.is_object()
                                   ? slot.credentials.get_object().if_contains("claudeAiOauth")
                                   : nullptr;
    auto expires = state ? json_int_field(*state, "expiresAt") : std::nullopt;
    const bool fresh = expires && *expires > 0 && *expires - service->now_ms() > 300'000;
    if (!fresh) {
      auto job_3 = [paths] { return stores::claude_live_account_key(paths); };
      auto live = co_await util::run_blocking(job_3);
      if (!live || *live != slot.account_key) {
        auto refreshing = oauth::refresh_claude_token(service, slot);
        auto refreshed = co_await std::move(refreshing);
        if (auto* error = std::get_if<usage::ProbeError>(&refreshed)) {
          if (error->kind == usage::ProbeError::Kind::unauthorized)
            co_return std::unexpected(AccountError::claude_expired(slot.profile.email));
        } else if (std::get<std::optional<std::string>>(refreshed)) {
          const auto id = slot.id;
          auto job_4 = [paths, harness, id] {
            return stores::load_slot(paths.data_dir, harness, id);
          };
          auto reloaded = co_await util::run_blocking(job_4);
          if (reloaded) slot = std::move(*reloaded);
        }
      }
    }
  }
  auto job = [paths, slot] { return write_live(paths, slot); };
  if (auto written = co_await util::run_blocking(job); !written)
    co_return std::unexpected(std::move(written.error()));
  claude_lock.reset();
  service->clear_claude_credential_cache();
  auto listing = list_with_usage(service, false);
  co_return co_await std::move(listing);
}

namespace {

bool valid_account_id(std::string_view id) {
  if (id.size() != 16) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return util::is_lower_hex_digit(c); });
}

}  // namespace

asio::awaitable<std::expected<AgentAccountsSnapshot, AccountError>> forget_account(
    AgentAccountsPtr service, HarnessKind harness, std::string account_id) {
  if (!valid_account_id(account_id))
    co_return std::unexpected(AccountError::of(AccountError::Case::UnknownAccount));
  const auto& family = account_family(harness);
  if (family.store == LiveStore::Listed)
    co_return std::unexpected(AccountError::of(AccountError::Case::HermesRemove));
  auto locking = service->operation_lock().lock();
  auto guard = co_await std::move(locking);
  auto listing = list_with_usage(service, false);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  const auto paths = service->paths();
  const rpc_types::AgentAccount* row = nullptr;
  for (const auto& r : listed->accounts)
    if (r.harness == harness && r.id == account_id) row = &r;
  if (row && row->active) {
    // The row's account key: the slot's (a saved row) or the one its id was made from.
    auto job_5 = [paths, harness, account_id] {
      return stores::load_slot(paths.data_dir, harness, account_id);
    };
    auto slot = co_await util::run_blocking(job_5);
    std::optional<std::string> store_key = slot ? slot->store_key : std::nullopt;
    if (!store_key && row->provider) store_key = *row->provider;
    auto reading = live_account_key(service, harness, store_key);
    auto live = co_await std::move(reading);
    if (!live || stores::slot_id(harness, *live) != account_id)
      co_return std::unexpected(AccountError::of(AccountError::Case::LiveChanged));
    std::expected<void, AccountError> signed_out;
    switch (family.store) {
      case LiveStore::Claude: {
        auto taking = stores::lock_claude_login(paths, service->tasks());
        auto taken = co_await std::move(taking);
        if (!taken) co_return std::unexpected(AccountError::of_store(taken.error()));
        auto job_6 = [paths] { return stores::claude_live_account_key(paths); };
        auto again = co_await util::run_blocking(job_6);
        if (!again || stores::slot_id(harness, *again) != account_id)
          co_return std::unexpected(AccountError::of(AccountError::Case::LiveChanged));
        auto job_7 = [paths] { return stores::sign_out_claude(paths); };
        auto done = co_await util::run_blocking(job_7);
        signed_out = in_account(std::move(done));
        service->clear_claude_credential_cache();
        break;
      }
      case LiveStore::Single: {
        auto job_8 = [paths, sign_out = family.sign_out] { return sign_out(paths); };
        signed_out = co_await util::run_blocking(job_8);
        break;
      }
      case LiveStore::Provider: {
        if (!store_key)
          co_return std::unexpected(AccountError::of(AccountError::Case::LiveNoProvider));
        const std::string provider = *store_key;
        auto job_10 = [paths, harness, provider] {
          return stores::write_provider_login(paths, harness, provider, std::nullopt);
        };
        auto done = co_await util::run_blocking(job_10);
        signed_out = in_account(std::move(done));
        break;
      }
      case LiveStore::None:
      case LiveStore::Listed:
        co_return std::unexpected(AccountError::of(AccountError::Case::LiveNotRemovable));
    }
    if (!signed_out) co_return std::unexpected(signed_out.error());
  }
  auto job_11 = [paths, harness, account_id] {
    return stores::delete_slot(paths.data_dir, harness, account_id);
  };
  auto removed = co_await util::run_blocking(job_11);
  if (!removed) co_return std::unexpected(AccountError::of_store(removed.error()));
  auto relisting = list_with_usage(service, false);
  co_return co_await std::move(relisting);
}

}  // namespace rovedizi::agent_accounts
