#include "engine/accounts/agent_accounts/account_families.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "engine/accounts/agent_accounts/list.h"
#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "harness/families/seed_families.h"

namespace rovedizi::agent_accounts {

using proto::HarnessKind;

namespace {

std::optional<std::string> key_of(std::optional<LiveLogin> login) {
  if (!login) return std::nullopt;
  return login->account_key;
}

std::expected<void, AccountError> remove_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return std::unexpected(AccountError::of_store(stores::LoginStoreError::io(ec)));
  return {};
}

std::expected<void, AccountError> sign_out_grok(const AgentStorePaths& paths) {
  auto login = stores::read_grok_login(paths.grok_home);
  if (!login) return std::unexpected(AccountError::of(AccountError::Case::GrokLiveMissing));
  auto written = stores::write_grok_login(paths, login->store_key, std::nullopt);
  if (!written) return std::unexpected(AccountError::of_store(std::move(written.error())));
  return {};
}

AccountFamily claude_family() {
  return {
      .store = LiveStore::Claude,
      .live_key = [](const AgentStorePaths& paths,
                     std::int64_t) { return stores::claude_live_account_key(paths); },
      .write_live = stores::switch_claude_login,
  };
}

AccountFamily codex_family() {
  return {
      .store = LiveStore::Single,
      .live_key = [](const AgentStorePaths& paths,
                     std::int64_t) { return key_of(stores::read_codex_login(paths.codex_home)); },
      .write_live =
          [](const AgentStorePaths& paths, const Slot& slot) {
            return stores::write_codex_auth(paths, slot.credentials);
          },
      .sign_out =
          [](const AgentStorePaths& paths) { return remove_file(paths.codex_home / "auth.json"); },
  };
}

AccountFamily cursor_family() {
  return {
      .store = LiveStore::Single,
      .live_key =
          [](const AgentStorePaths& paths, std::int64_t now_ms) {
            return key_of(stores::read_cursor_login(paths.cursor_auth_file, now_ms));
          },
      .live_usable =
          [](const AgentStorePaths& paths, std::int64_t now_ms) {
            return stores::cursor_key_usable(paths.cursor_auth_file, now_ms);
          },
      .write_live =
          [](const AgentStorePaths& paths, const Slot& slot) {
            return stores::write_cursor_auth(paths, slot.credentials);
          },
      .sign_out = [](const AgentStorePaths& paths) { return remove_file(paths.cursor_auth_file); },
  };
}

AccountFamily devin_family() {
  return {
      .store = LiveStore::Single,
      .live_key =
          [](const AgentStorePaths& paths, std::int64_t) {
            return key_of(stores::read_devin_login(paths.devin_credentials_file));
          },
      .write_live =
          [](const AgentStorePaths& paths, const Slot& slot) {
            return stores::write_devin_credentials(paths, slot.credentials);
          },
      .sign_out =
          [](const AgentStorePaths& paths) { return remove_file(paths.devin_credentials_file); },
  };
}

AccountFamily grok_family() {
  return {
      .store = LiveStore::Single,
      .live_key = [](const AgentStorePaths& paths,
                     std::int64_t) { return key_of(stores::read_grok_login(paths.grok_home)); },
      .write_live =
          [](const AgentStorePaths& paths, const Slot& slot) {
            return stores::write_grok_login(paths, slot.store_key, slot.credentials);
          },
      .sign_out = sign_out_grok,
  };
}

// How logins kept in the form `live` are read and switched: the behaviour this layer owns.
AccountFamily live_store_of(harness::LiveLogin live) {
  using harness::LiveLogin;
  switch (live) {
    case LiveLogin::ClaudeConfig:
      return claude_family();
    case LiveLogin::CodexAuth:
      return codex_family();
    case LiveLogin::CursorAuth:
      return cursor_family();
    case LiveLogin::DevinCredentials:
      return devin_family();
    case LiveLogin::GrokHome:
      return grok_family();
    case LiveLogin::HermesPool:
      return {.store = LiveStore::Listed, .list_logins = hermes_pool};
    case LiveLogin::PiAuth:
    case LiveLogin::OpencodeAuth:
      return {.store = LiveStore::Provider};
    case LiveLogin::AntigravitySettings:
    case LiveLogin::None:
      return {};
  }
  return {};
}

// The family's logins as its record names them (program, list place) and as they are kept.
AccountFamily make_account_family(HarnessKind kind) {
  const auto& traits = harness::traits_of(kind);
  auto family = live_store_of(traits.live_login);
  family.program = traits.program_name;
  family.list_rank = traits.account_list_rank;
  return family;
}

}  // namespace

const AccountFamily& account_family(HarnessKind kind) {
  static const auto families = [] {
    std::array<AccountFamily, HarnessKind::kCount> all;
    for (auto each : HarnessKind::all()) all[each.index()] = make_account_family(each);
    return all;
  }();
  return families[kind.index()];
}

const std::vector<HarnessKind>& listed_families() {
  static const auto listed = [] {
    std::vector<HarnessKind> kinds;
    for (auto each : HarnessKind::all())
      if (account_family(each).list_rank) kinds.push_back(each);
    std::sort(kinds.begin(), kinds.end(), [](HarnessKind a, HarnessKind b) {
      return *account_family(a).list_rank < *account_family(b).list_rank;
    });
    return kinds;
  }();
  return listed;
}

}  // namespace rovedizi::agent_accounts
