#include "engine/accounts/agent_accounts/list.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "engine/accounts/agent_accounts/account_families.h"
#include "engine/accounts/agent_accounts/oauth/jwt.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/identity.h"
#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "engine/accounts/agent_accounts/stores/profiles.h"
#include "engine/accounts/agent_accounts/stores/provider_programs.h"
#include "engine/accounts/agent_accounts/usage/probes.h"
#include "harness/families/seed_families.h"
#include "util/blocking.h"
#include "util/json_write.h"

namespace rovedizi::agent_accounts {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using proto::HarnessKind;

namespace {

struct ProviderEntry {
  HarnessKind harness;
  std::string provider;
  json::value entry;
  stores::ProviderFamily family;
};

struct Work {
  std::map<std::uint8_t, std::set<std::string>> live_keys;
  std::vector<std::pair<HarnessKind, LiveLogin>> unsaved;
  std::vector<std::pair<HarnessKind, LiveLogin>> pending;
  std::vector<rpc_types::AgentAccountWarning> warnings;
  std::vector<ProviderEntry> providers;
  std::vector<std::pair<HarnessKind, std::vector<Slot>>> slot_lists;
  // The login types the families keeping Antigravity's settings are signed in with.
  std::vector<std::pair<HarnessKind, std::string>> settings_logins;
};

// The families whose live login is kept in the form `form`.
std::vector<HarnessKind> families_keeping(harness::LiveLogin form) {
  std::vector<HarnessKind> kinds;
  for (auto each : HarnessKind::all())
    if (harness::traits_of(each).live_login == form) kinds.push_back(each);
  return kinds;
}

// Claude Code's account file and credentials: a login whose credentials cannot be read is
// listed unsaved.
std::expected<void, stores::LoginStoreError> read_claude_config(
    const std::shared_ptr<AgentAccounts>& service, Work& work, HarnessKind harness) {
  const auto& paths = service->paths();
  const std::int64_t now = service->now_ms();
  auto account = stores::read_json_object(paths.claude_account_file);
  if (!account) return {};
  const auto* oauth_account = account->if_contains("oauthAccount");
  std::optional<std::string> email =
      oauth_account ? json_string_field(*oauth_account, "emailAddress") : std::nullopt;
  if (!oauth_account || !oauth_account->is_object() || !email) return {};
  auto uuid = json_string_field(*oauth_account, "accountUuid");
  LiveLogin login;
  login.account_key = uuid ? *uuid : *email;
  auto read = service->cached_claude_credentials(login.account_key);
  if (read.warning) {
    work.warnings.push_back({harness, *read.warning});
  } else {
    login.credentials = read.credentials;
  }
  login.profile.email = *email;
  login.profile.display_name = json_string_field(*oauth_account, "displayName");
  login.profile.organization = json_string_field(*oauth_account, "organizationName");
  login.profile.plan =
      stores::claude_plan_label(json_string_field(*oauth_account, "organizationType"),
                                json_string_field(*oauth_account, "organizationRateLimitTier"));
  json::object config;
  config["oauthAccount"] = *oauth_account;
  if (const auto* user = account->if_contains("userID"); user && user->is_string())
    config["userID"] = *user;
  login.claude_config = json::value(std::move(config));
  work.live_keys[harness.index()].insert(login.account_key);
  if (login.credentials) return stores::sync_claude_slot(paths, harness, login, now);
  work.unsaved.emplace_back(harness, std::move(login));
  return {};
}

// Codex's auth.json. Saved logins kept under an account key that has since changed move to
// their current id first.
std::expected<void, stores::LoginStoreError> read_codex_auth(
    const std::shared_ptr<AgentAccounts>& service, Work& work, HarnessKind harness) {
  const auto& paths = service->paths();
  const std::int64_t now = service->now_ms();
  auto slots = stores::list_slots(paths.data_dir, harness);
  for (const auto& slot : slots) {
    if (!slot.credentials.is_object()) continue;
    auto parsed = stores::parse_codex_auth(slot.credentials.get_object());
    if (!parsed || parsed->account_key == slot.account_key) continue;
    auto dir = stores::harness_dir(paths.data_dir, harness);
    if (!dir) return std::unexpected(stores::LoginStoreError::io(dir.error()));
    const std::string new_id = stores::slot_id(harness, parsed->account_key);
    std::error_code ec;
    if (!fs::exists(*dir / (new_id + ".json"), ec)) {
      Slot moved = slot;
      moved.id = new_id;
      moved.account_key = parsed->account_key;
      moved.created_at = slot.order_key();
      if (auto saved = stores::save_slot(paths, moved); !saved) return saved;
    }
    fs::remove(*dir / (slot.id + ".json"), ec);
    if (ec) return std::unexpected(stores::LoginStoreError::io(ec));
  }
  if (auto login = stores::read_codex_login(paths.codex_home)) {
    work.live_keys[harness.index()].insert(login->account_key);
    return stores::sync_claude_slot(paths, harness, *login, now);
  }
  return {};
}

// Cursor's SDK auth file, with a warning when its API key has expired.
std::expected<void, stores::LoginStoreError> read_cursor_auth(
    const std::shared_ptr<AgentAccounts>& service, Work& work, HarnessKind harness) {
  const auto& paths = service->paths();
  const std::int64_t now = service->now_ms();
  auto login = stores::read_cursor_login(paths.cursor_auth_file, now);
  if (!login) return {};
  work.live_keys[harness.index()].insert(login->account_key);
  if (auto saved = stores::sync_claude_slot(paths, harness, *login, now); !saved) return saved;
  if (!stores::cursor_key_usable(paths.cursor_auth_file, now))
    work.warnings.push_back(
        {harness, "The connected Cursor login's API key has expired — connect again."});
  return {};
}

// Reads the live login `harness` keeps in the form `form`. Grok's and Devin's are only read
// here: they are saved with the others' lists (`save_pending_and_list`).
std::expected<void, stores::LoginStoreError> read_live_login(
    const std::shared_ptr<AgentAccounts>& service, Work& work, HarnessKind harness,
    harness::LiveLogin form) {
  const auto& paths = service->paths();
  switch (form) {
    case harness::LiveLogin::ClaudeConfig:
      return read_claude_config(service, work, harness);
    case harness::LiveLogin::CodexAuth:
      return read_codex_auth(service, work, harness);
    case harness::LiveLogin::CursorAuth:
      return read_cursor_auth(service, work, harness);
    case harness::LiveLogin::GrokHome:
      if (auto login = stores::read_grok_login(paths.grok_home))
        work.pending.emplace_back(harness, std::move(*login));
      return {};
    case harness::LiveLogin::DevinCredentials:
      if (auto login = stores::read_devin_login(paths.devin_credentials_file))
        work.pending.emplace_back(harness, std::move(*login));
      return {};
    case harness::LiveLogin::None:
    case harness::LiveLogin::HermesPool:
    case harness::LiveLogin::PiAuth:
    case harness::LiveLogin::OpencodeAuth:
    case harness::LiveLogin::AntigravitySettings:
      return {};
  }
  return {};
}

// The forms whose live logins are read first, in this order (the pending ones are saved in
// the order they are read).
constexpr harness::LiveLogin kReadFirst[] = {
    harness::LiveLogin::ClaudeConfig, harness::LiveLogin::CodexAuth, harness::LiveLogin::CursorAuth,
    harness::LiveLogin::GrokHome, harness::LiveLogin::DevinCredentials};

// Steps that only read and write files: the live logins kept in a program's own file, the
// Codex slot-key upgrade and the entries of the provider auth files.
std::expected<void, stores::LoginStoreError> read_live_logins(
    const std::shared_ptr<AgentAccounts>& service, Work& work) {
  const auto& paths = service->paths();
  for (auto form : kReadFirst)
    for (auto harness : families_keeping(form))
      if (auto read = read_live_login(service, work, harness, form); !read) return read;
  for (auto harness : listed_families()) {
    const auto* program = stores::provider_program(harness);
    if (!program) continue;
    auto auth = stores::read_json_object(program->auth_file(paths));
    if (!auth) continue;
    for (const auto& provider : program->providers) {
      const auto* entry = auth->if_contains(provider.id);
      if (!entry || !stores::is_oauth_entry(*entry)) continue;
      work.providers.push_back({harness, std::string(provider.id), *entry, provider.family});
    }
  }
  return {};
}

std::expected<void, stores::LoginStoreError> save_pending_and_list(
    const std::shared_ptr<AgentAccounts>& service, Work& work) {
  const auto& paths = service->paths();
  const std::int64_t now = service->now_ms();
  for (const auto& [harness, login] : work.pending) {
    work.live_keys[harness.index()].insert(login.account_key);
    if (auto saved = stores::sync_claude_slot(paths, harness, login, now); !saved) return saved;
  }
  if (auto content = env_nonempty(service->settings().env, "OPENCODE_AUTH_CONTENT"))
    for (auto harness : families_keeping(harness::LiveLogin::OpencodeAuth))
      work.warnings.push_back(
          {harness,
           "OPENCODE_AUTH_CONTENT is set, so OpenCode reads its logins from that variable — "
           "switching accounts here won't change what it uses."});
  for (auto harness : families_keeping(harness::LiveLogin::AntigravitySettings))
    if (auto type =
            stores::antigravity_login_check(paths.antigravity_home, paths.antigravity_keychain))
      work.settings_logins.emplace_back(harness, std::move(*type));
  for (auto harness : listed_families()) {
    if (const auto list_logins = account_family(harness).list_logins) {
      std::string live;
      auto listed = list_logins(harness, paths, &live);
      if (!live.empty()) work.live_keys[harness.index()].insert(live);
      work.slot_lists.emplace_back(harness, std::move(listed));
    } else {
      work.slot_lists.emplace_back(harness, stores::list_slots(paths.data_dir, harness));
    }
  }
  return {};
}

struct Candidate {
  HarnessKind harness;
  Slot slot;
  bool active = false;
  std::string key;
  std::string fingerprint;
};

asio::awaitable<void> run_probes(std::shared_ptr<AgentAccounts> service, const Work& work) {
  std::vector<Candidate> candidates;
  std::set<std::string> listed;
  for (const auto& [harness, slots] : work.slot_lists) {
    const auto live = work.live_keys.find(harness.index());
    for (const auto& slot : slots) {
      Candidate c{harness, slot,
                  live != work.live_keys.end() && live->second.contains(slot.account_key),
                  usage::usage_cache_key(harness, slot.account_key),
                  usage::credential_fingerprint(slot.credentials)};
      listed.insert(c.key);
      candidates.push_back(std::move(c));
    }
  }
  std::vector<Candidate> chosen;
  {
    std::lock_guard lock(service->usage_mutex());
    const auto now = service->now_ms();
    auto& cache = service->usage_cache();
    auto& flying = service->in_flight();
    for (auto& c : candidates) {
      auto it = cache.find(c.key);
      if (!usage::probe_due(it == cache.end() ? nullptr : &it->second, c.fingerprint, now)) {
        const auto retry_at = it == cache.end() ? std::nullopt : it->second.retry_at;
        spdlog::debug("usage probe skipped (backoff or fresh) provider={} slot={} retry_at={}",
                      c.harness.wire_name(), c.slot.id,
                      retry_at ? std::to_string(*retry_at) : std::string("none"));
        continue;
      }
      if (flying.contains(c.key)) continue;
      flying.insert(c.key);
      chosen.push_back(c);
    }
  }
  if (chosen.empty()) co_return;
  // The keys of this call leave the in-flight set however the call ends.
  struct Release {
    std::shared_ptr<AgentAccounts> service;
    std::vector<std::string> keys;
    ~Release() {
      std::lock_guard lock(service->usage_mutex());
      for (const auto& k : keys) service->in_flight().erase(k);
    }
  } release{service, {}};
  for (const auto& c : chosen) release.keys.push_back(c.key);

  std::vector<std::optional<usage::ProbeResult>> results(chosen.size());
  {
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, asio::awaitable<void>(), asio::deferred));
    std::vector<Op> ops;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      auto run = [](std::shared_ptr<AgentAccounts> svc, Candidate c,
                    std::optional<usage::ProbeResult>* out) -> asio::awaitable<void> {
        auto probing = usage::refresh_usage(svc, c.harness, c.slot, c.active);
        *out = co_await std::move(probing);
      };
      ops.push_back(asio::co_spawn(executor, run(service, chosen[i], &results[i]), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)co_await std::move(waited);
  }
  std::string text;
  std::uint64_t order = 0;
  {
    std::lock_guard lock(service->usage_mutex());
    const auto now = service->now_ms();
    auto& cache = service->usage_cache();
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (!results[i]) continue;
      usage::record_result(cache[chosen[i].key], *results[i], chosen[i].fingerprint, now);
    }
    for (auto it = cache.begin(); it != cache.end();) {
      if (listed.contains(it->first)) {
        ++it;
      } else {
        it = cache.erase(it);
      }
    }
    text = usage::serialize_usage_cache(cache);
    order = service->usage_writer().next();
  }
  const auto data_dir = service->paths().data_dir;
  auto save = [service, data_dir, order, text] {
    return service->usage_writer().write(data_dir, order, text);
  };
  if (auto saved = co_await util::run_blocking(save); !saved)
    spdlog::warn("agent usage cache write failed error={}", stores::to_string(saved.error()));
}

rpc_types::AgentUsageWindow wire_window(const proto::AgentUsageWindow& w) {
  rpc_types::AgentUsageWindow out;
  out.label = w.label;
  out.usedFraction = w.used_fraction;  // not finite: written as null
  if (w.resets_at) out.resetsAt = *w.resets_at;
  return out;
}

rpc_types::AuthKind wire_kind(SlotAuthKind kind) {
  return kind == SlotAuthKind::api_key ? rpc_types::AuthKind::api_key : rpc_types::AuthKind::oauth;
}

AgentAccountsSnapshot assemble(const std::shared_ptr<AgentAccounts>& service, const Work& work) {
  const auto now = service->now_ms();
  usage::UsageCache cache;
  {
    std::lock_guard lock(service->usage_mutex());
    cache = service->usage_cache();
  }
  AgentAccountsSnapshot snapshot;
  for (const auto& [harness, slots] : work.slot_lists) {
    const auto live = work.live_keys.find(harness.index());
    auto is_live = [&](const std::string& key) {
      return live != work.live_keys.end() && live->second.contains(key);
    };
    const auto& family = account_family(harness);
    for (const auto& slot : slots) {
      rpc_types::AgentAccount row;
      row.id = slot.id;
      row.harness = harness;
      row.email = slot.profile.email;
      row.displayName = slot.profile.display_name;
      row.organization = slot.profile.organization;
      row.authKind = wire_kind(slot.profile.auth_kind);
      row.active = is_live(slot.account_key);
      row.switchable = family.store != LiveStore::Listed;
      if (family.store != LiveStore::Listed) row.savedAt = slot.saved_at;
      if (family.keeps_provider() && slot.store_key) row.provider = *slot.store_key;
      if (slot.profile.plan) row.planLabel = *slot.profile.plan;
      if (auto it = cache.find(usage::usage_cache_key(harness, slot.account_key));
          it != cache.end()) {
        const auto& entry = it->second;
        if (entry.fetched_at) row.usageFetchedAt = *entry.fetched_at;
        if (entry.usage) {
          for (const auto& w : entry.usage->windows) row.usageWindows.push_back(wire_window(w));
          if (entry.usage->plan_label) row.planLabel = *entry.usage->plan_label;
        }
        if (auto text = usage::usage_error_text(entry, harness, slot.store_key, row.active, now))
          row.usageError = *text;
      }
      snapshot.accounts.push_back(std::move(row));
    }
    for (const auto& [unsaved_harness, login] : work.unsaved) {
      if (unsaved_harness != harness) continue;
      if (std::any_of(slots.begin(), slots.end(),
                      [&](const Slot& s) { return s.account_key == login.account_key; }))
        continue;
      rpc_types::AgentAccount row;
      row.id = stores::slot_id(harness, login.account_key);
      row.harness = harness;
      row.email = login.profile.email;
      if (login.profile.plan) row.planLabel = *login.profile.plan;
      row.displayName = login.profile.display_name;
      row.organization = login.profile.organization;
      row.authKind = wire_kind(login.profile.auth_kind);
      row.active = true;
      row.switchable = false;
      if (account_family(harness).keeps_provider() && login.store_key)
        row.provider = *login.store_key;
      snapshot.accounts.push_back(std::move(row));
    }
  }
  for (const auto& [harness, type] : work.settings_logins) {
    rpc_types::AgentAccount row;
    row.id = stores::slot_id(harness, type);
    row.harness = harness;
    row.active = true;
    row.switchable = false;
    row.authKind = rpc_types::AuthKind::oauth;
    if (type == "oauth-personal") {
      row.displayName = "Google account";
    } else if (type == "oauth-business") {
      row.displayName = "Google account";
      row.planLabel = "Gemini Enterprise";
    } else if (type == "gemini-api-key") {
      row.displayName = "Gemini API key";
      row.authKind = rpc_types::AuthKind::api_key;
    } else if (type == "agent-platform") {
      row.displayName = "Google Cloud";
      row.planLabel = "Agent Platform";
      row.authKind = rpc_types::AuthKind::api_key;
    } else {
      row.displayName = type;
    }
    snapshot.accounts.push_back(std::move(row));
  }
  snapshot.warnings = work.warnings;
  return snapshot;
}

}  // namespace

std::vector<Slot> hermes_pool(HarnessKind harness, const AgentStorePaths& paths,
                              std::string* live_key) {
  std::vector<Slot> out;
  auto auth = stores::read_json_object(paths.hermes_home / "auth.json");
  if (!auth) return out;
  const auto* pool = auth->if_contains("credential_pool");
  if (!pool || !pool->is_object()) return out;
  auto active = json_string_field(json::value(*auth), "active_provider");
  std::vector<std::string> providers;
  for (const auto& member : pool->get_object()) providers.emplace_back(member.key());
  std::sort(providers.begin(), providers.end(), [&](const std::string& a, const std::string& b) {
    const bool aa = active && a == *active, ba = active && b == *active;
    if (aa != ba) return aa;
    return a < b;
  });
  for (const auto& provider : providers) {
    const auto& entries = pool->get_object().at(provider);
    if (!entries.is_array()) continue;
    std::vector<const json::value*> kept;
    for (const auto& e : entries.get_array())
      if (json_string_field(e, "id")) kept.push_back(&e);
    auto priority = [](const json::value* e) {
      const auto* p = e->get_object().if_contains("priority");
      if (p && p->is_int64()) return p->get_int64();
      if (p && p->is_uint64())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(p->get_uint64(), static_cast<std::uint64_t>(INT64_MAX)));
      return INT64_MAX;
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const json::value* a, const json::value* b) {
      return priority(a) < priority(b);
    });
    for (std::size_t n = 0; n < kept.size(); ++n) {
      const json::value& e = *kept[n];
      Slot slot;
      slot.harness = harness;
      slot.account_key = provider + ":" + *json_string_field(e, "id");
      slot.id = stores::slot_id(harness, slot.account_key);
      if (n == 0 && active && provider == *active && live_key) *live_key = slot.account_key;
      std::optional<json::value> claims;
      if (auto token = json_string_field(e, "access_token")) claims = oauth::jwt_claims(*token);
      std::optional<std::string> plan;
      if (provider == "nous") {
        plan = "Nous Portal";
      } else if (provider == "copilot") {
        plan = "GitHub Copilot";
      } else if (provider == "anthropic") {
        plan = "Claude";
      } else if (provider == "xai-oauth") {
        plan = "xAI";
      } else if (provider == "openrouter") {
        plan = "OpenRouter";
      } else if (provider == "openai-codex") {
        std::optional<std::string> type;
        if (const auto* auth_claim = oauth::claim_object(claims, oauth::kOpenAiAuthClaim))
          type = json_string_field(*auth_claim, "chatgpt_plan_type");
        plan = proto::chatgpt_plan_label(type);
        if (!plan) plan = "ChatGPT";
      } else {
        std::string words;
        bool start = true;
        for (char c : provider) {
          if (c == '-' || c == '_' || c == ' ') {
            start = true;
            continue;
          }
          if (start && !words.empty()) words += ' ';
          words += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
          start = false;
        }
        if (!words.empty()) plan = words;
      }
      slot.profile.plan = plan;
      auto type = json_string_field(e, "auth_type");
      slot.profile.auth_kind = type == "api_key" ? SlotAuthKind::api_key : SlotAuthKind::oauth;
      std::optional<std::string> email = json_string_field(e, "label");
      if (!email)
        if (const auto* profile = oauth::claim_object(claims, oauth::kOpenAiProfileClaim))
          email = json_string_field(*profile, "email");
      if (!email && claims) email = json_string_field(*claims, "email");
      slot.profile.email = email ? *email : provider + " #" + std::to_string(n + 1);
      slot.credentials = e;
      slot.store_key = provider;
      out.push_back(std::move(slot));
    }
  }
  return out;
}

asio::awaitable<std::expected<AgentAccountsSnapshot, AccountError>> list_with_usage(
    AgentAccountsPtr service, bool force_usage) {
  auto work = std::make_shared<Work>();
  auto read = [service, work] { return read_live_logins(service, *work); };
  if (auto done = co_await util::run_blocking(read); !done)
    co_return std::unexpected(AccountError::of_store(done.error()));
  for (const auto& p : work->providers) {
    auto fetching = stores::fetch_profile(service, p.provider, p.entry, p.family, p.harness);
    auto login = co_await std::move(fetching);
    if (login) {
      work->pending.emplace_back(p.harness, std::move(*login));
      continue;
    }
    LiveLogin unidentified;
    unidentified.account_key = p.provider + ":unidentified";
    const std::string family_word = p.family == stores::ProviderFamily::openai      ? "ChatGPT"
                                    : p.family == stores::ProviderFamily::anthropic ? "Claude"
                                                                                    : "GitHub";
    unidentified.profile.email = family_word + " account";
    unidentified.profile.plan =
        p.family == stores::ProviderFamily::copilot ? "GitHub Copilot" : family_word;
    unidentified.store_key = p.provider;
    unidentified.profile_authoritative = false;
    work->live_keys[p.harness.index()].insert(unidentified.account_key);
    work->unsaved.emplace_back(p.harness, std::move(unidentified));
  }
  auto save = [service, work] { return save_pending_and_list(service, *work); };
  if (auto done = co_await util::run_blocking(save); !done)
    co_return std::unexpected(AccountError::of_store(done.error()));
  if (force_usage) co_await run_probes(service, *work);
  co_return assemble(service, *work);
}

}  // namespace rovedizi::agent_accounts
