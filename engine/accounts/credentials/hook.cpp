#include "engine/accounts/credentials/hook.h"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "engine/accounts/auth/edge_http.h"
#include "engine/accounts/credentials/agent_files.h"
#include "engine/accounts/credentials/git_files.h"
#include "engine/accounts/credentials/vault_families.h"
#include "util/blocking.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace rovedizi::credentials {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunMargin = std::chrono::milliseconds(300s);
constexpr auto kLoginMaxAge = std::chrono::milliseconds(30s);
constexpr auto kRenewMargin = std::chrono::milliseconds(600s);
constexpr std::int64_t kRenewWindowMs = 600'000;
constexpr auto kGithubAskSpacing = 300s;

// The commit identity of a GitHub login from GitHub's user record; nothing when it cannot be
// had (then the next run asks again).
asio::awaitable<std::optional<GitIdentity>> look_up_identity(CredentialsStatePtr state, Grant grant,
                                                             std::string login) {
  std::string base = state->github_api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::optional<std::string> bearer;
  if (is_plain_token(grant.access_token)) bearer = grant.access_token;
  auto getting = auth::edge_send("GET", base + "/users/" + login, std::nullopt, bearer);
  auto reply = co_await std::move(getting);
  if (!reply || reply->status < 200 || reply->status > 299) {
    std::string error = !reply                 ? reply.error().text
                        : reply->status == 401 ? std::string("unauthorized")
                                               : "GitHub answered " + std::to_string(reply->status);
    spdlog::warn("credentials: GitHub user lookup failed error={} login={}", error, login);
    co_return std::nullopt;
  }
  auto parsed = util::json_parse(reply->body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  const json::object& user = parsed->as_object();
  const json::value* id = user.if_contains("id");
  const bool id_ok = id && ((id->is_int64() && id->as_int64() >= 0) || id->is_uint64());
  if (!id_ok) co_return std::nullopt;
  const std::string id_text =
      id->is_int64() ? std::to_string(id->as_int64()) : std::to_string(id->as_uint64());
  GitIdentity identity;
  identity.login = login;
  if (const json::value* l = user.if_contains("login");
      l && l->is_string() && is_github_login(l->as_string())) {
    identity.login = std::string(l->as_string());
  }
  identity.name = identity.login;
  if (const json::value* n = user.if_contains("name"); n && n->is_string()) {
    std::string name(util::trim(std::string_view(n->as_string())));
    if (!name.empty() && name.find_first_of("\n<>") == std::string::npos) identity.name = name;
  }
  identity.email = id_text + "+" + identity.login + "@users.noreply.github.com";
  co_return identity;
}

// git's global identity, set only when it is missing or a bot's.
asio::awaitable<void> set_global_identity(CredentialsStatePtr state, GitIdentity identity) {
  std::vector<std::string> get{"config", "--global", "user.email"};
  auto reading = git_command(state->home, get);
  auto current = co_await std::move(reading);
  if (!current) co_return;
  const std::string email(util::trim(current->out));
  if (!email.empty() && email.find("[bot]") == std::string::npos) co_return;
  std::vector<std::string> name{"config", "--global", "user.name", identity.name};
  std::vector<std::string> mail{"config", "--global", "user.email", identity.email};
  for (const auto* args : {&name, &mail}) {
    auto setting = git_command(state->home, *args);
    auto set = co_await std::move(setting);
    if (!set) {
      spdlog::warn("credentials: setting the git identity failed error={}", set.error().message());
      co_return;
    }
  }
}

asio::awaitable<void> sync_github(CredentialsStatePtr state, harness::RunConfig& config) {
  auto fetching = fetch_vault_grant(state, VaultProvider::Github, kRunMargin);
  GrantOutcome outcome = co_await std::move(fetching);
  auto applying = apply_github_outcome(state, outcome);
  co_await std::move(applying);
  auto* granted = std::get_if<Granted>(&outcome);
  if (!granted) co_return;
  if (!granted->grant.account || !is_github_login(*granted->grant.account)) co_return;
  const std::string login = *granted->grant.account;
  std::optional<GitIdentity> identity;
  {
    auto locking = state->identity_lock.lock();
    auto held = co_await std::move(locking);
    if (state->identity && state->identity->login == login) {
      identity = state->identity;
    } else {
      auto looking = look_up_identity(state, granted->grant, login);
      identity = co_await std::move(looking);
      if (identity) {
        auto setting = set_global_identity(state, *identity);
        co_await std::move(setting);
        // Cached under the grant's login, so the next run of that login asks nothing.
        state->identity = GitIdentity{login, identity->name, identity->email};
      }
    }
  }
  if (!identity) co_return;
  config.environment["GIT_AUTHOR_NAME"] = identity->name;
  config.environment["GIT_AUTHOR_EMAIL"] = identity->email;
  config.environment["GIT_COMMITTER_NAME"] = identity->name;
  config.environment["GIT_COMMITTER_EMAIL"] = identity->email;
}

asio::awaitable<std::optional<RunRefusal>> sync_claude(CredentialsStatePtr state,
                                                       harness::RunConfig& config) {
  auto fetching = fetch_vault_grant(state, VaultProvider::Claude, kRunMargin, kLoginMaxAge);
  GrantOutcome outcome = co_await std::move(fetching);
  if (auto* granted = std::get_if<Granted>(&outcome)) {
    auto writing = write_claude_grant(state, granted->grant);
    const bool written = co_await std::move(writing);
    if (written) co_return std::nullopt;
  } else if (std::holds_alternative<NotConnected>(outcome)) {
    auto clearing = clear_claude_grant(state);
    co_await std::move(clearing);
  }
  auto checking = util::run_blocking([state] { return has_native_claude_login(*state); });
  const bool native = co_await std::move(checking);
  if (native) co_return std::nullopt;
  auto keying = fetch_vault_grant(state, VaultProvider::AnthropicKey, kRunMargin, kLoginMaxAge);
  GrantOutcome key = co_await std::move(keying);
  if (auto* granted = std::get_if<Granted>(&key)) {
    config.environment["ANTHROPIC_API_KEY"] = granted->grant.access_token;
    co_return std::nullopt;
  }
  auto reading = util::run_blocking([state] {
    auto read = read_json_object_file(state->claude_dir / ".credentials.json");
    auto* document = std::get_if<json::object>(&read);
    if (!document) return false;
    const json::value* oauth = document->if_contains("claudeAiOauth");
    if (!oauth || !oauth->is_object()) return false;
    const json::value* token = oauth->as_object().if_contains("accessToken");
    return token && token->is_string() && !token->as_string().empty();
  });
  const bool earlier = co_await std::move(reading);
  if (earlier) co_return std::nullopt;
  co_return RunRefusal::ClaudeNotSignedIn;
}

asio::awaitable<bool> managed_login_exists(fs::path home) {
  auto checking = util::run_blocking([home] {
    std::error_code ec;
    return fs::exists(home / "auth.json", ec);
  });
  co_return co_await std::move(checking);
}

asio::awaitable<std::optional<RunRefusal>> sync_codex(CredentialsStatePtr state,
                                                      harness::RunConfig& config) {
  const fs::path home = cloud_codex_home(state->data_dir);
  bool in_use = false;
  auto fetching = fetch_vault_grant(state, VaultProvider::Codex, kRunMargin, kLoginMaxAge);
  GrantOutcome outcome = co_await std::move(fetching);
  if (auto* granted = std::get_if<Granted>(&outcome)) {
    auto writing = write_codex_grant(
        state, home, codex_auth_json(granted->grant, std::chrono::system_clock::now()));
    in_use = co_await std::move(writing);
  } else if (std::holds_alternative<Unavailable>(outcome)) {
    auto checking = managed_login_exists(home);
    in_use = co_await std::move(checking);
  } else {
    auto keying = fetch_vault_grant(state, VaultProvider::OpenaiKey, kRunMargin, kLoginMaxAge);
    GrantOutcome key = co_await std::move(keying);
    if (auto* granted = std::get_if<Granted>(&key)) {
      auto writing =
          write_codex_grant(state, home, codex_api_key_auth_json(granted->grant.access_token));
      in_use = co_await std::move(writing);
    } else if (std::holds_alternative<Unavailable>(key)) {
      auto checking = managed_login_exists(home);
      in_use = co_await std::move(checking);
    } else {
      auto locking = state->file_lock.lock();
      auto held = co_await std::move(locking);
      auto removing = util::run_blocking([home] {
        std::error_code ec;
        if (fs::exists(home / "auth.json", ec)) {
          fs::remove(home / "auth.json", ec);
          spdlog::info("credentials: removed the managed Codex login (no grant)");
        }
      });
      co_await std::move(removing);
    }
  }
  if (in_use) {
    config.environment["CODEX_HOME"] = home.string();
    co_return std::nullopt;
  }
  auto checking = util::run_blocking([state] { return has_native_codex_login(*state); });
  const bool native = co_await std::move(checking);
  if (native) co_return std::nullopt;
  co_return RunRefusal::CodexNotSignedIn;
}

std::string fingerprint_of(const Grant& grant) {
  return grant.provider + ":" + std::to_string(grant.generation);
}

bool within_renewal(const Grant& grant) {
  return grant.expires_at - now_ms() <= kRenewWindowMs;
}

asio::awaitable<void> refresh_pass(CredentialsStatePtr state) {
  // GitHub: renewed near its expiry; while none is known, asked at most every 5 minutes.
  bool ask_github = false;
  if (auto github = cached_grant(*state, VaultProvider::Github)) {
    ask_github = within_renewal(*github);
  } else {
    auto locking = state->file_lock.lock();
    auto held = co_await std::move(locking);
    const auto now = CredentialsState::Clock::now();
    auto& last = state->last_github_ask_without_grant;
    if (!last ||
        std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= kGithubAskSpacing) {
      last = now;
      ask_github = true;
    }
  }
  if (ask_github) {
    auto fetching = fetch_vault_grant(state, VaultProvider::Github, kRenewMargin);
    GrantOutcome outcome = co_await std::move(fetching);
    auto applying = apply_github_outcome(state, std::move(outcome));
    co_await std::move(applying);
  }
  if (auto claude = cached_grant(*state, VaultProvider::Claude);
      claude && within_renewal(*claude)) {
    auto fetching = fetch_vault_grant(state, VaultProvider::Claude, kRenewMargin);
    GrantOutcome outcome = co_await std::move(fetching);
    if (auto* granted = std::get_if<Granted>(&outcome)) {
      auto writing = write_claude_grant(state, granted->grant);
      co_await std::move(writing);
    } else if (std::holds_alternative<NotConnected>(outcome)) {
      auto clearing = clear_claude_grant(state);
      co_await std::move(clearing);
    }
  }
  if (auto codex = cached_grant(*state, VaultProvider::Codex); codex && within_renewal(*codex)) {
    const fs::path home = cloud_codex_home(state->data_dir);
    auto fetching = fetch_vault_grant(state, VaultProvider::Codex, kRenewMargin);
    GrantOutcome outcome = co_await std::move(fetching);
    if (auto* granted = std::get_if<Granted>(&outcome)) {
      auto writing = write_codex_grant(
          state, home, codex_auth_json(granted->grant, std::chrono::system_clock::now()));
      co_await std::move(writing);
    } else if (std::holds_alternative<NotConnected>(outcome)) {
      auto locking = state->file_lock.lock();
      auto held = co_await std::move(locking);
      auto removing = util::run_blocking([home] {
        std::error_code ec;
        fs::remove(home / "auth.json", ec);
      });
      co_await std::move(removing);
    }
  }
}

// Codex's run: the npm install repaired first when it needs it, then the Cloud's login synced.
asio::awaitable<std::optional<RunRefusal>> prepare_codex(CredentialsStatePtr state,
                                                         harness::RunConfig& config) {
  if (state->codex_repair) {
    auto repairing = state->codex_repair->check();
    co_await std::move(repairing);
  }
  auto codex = sync_codex(state, config);
  co_return co_await std::move(codex);
}

// How a run of a family whose sign-ins the vault keeps under `sign_in` is prepared, and how its
// program's own login is checked (blocking).
struct RunLogin {
  bool (*native)(const CredentialsState&);
  asio::awaitable<std::optional<RunRefusal>> (*prepare)(CredentialsStatePtr, harness::RunConfig&);
};

std::optional<RunLogin> run_login(VaultProvider sign_in) {
  switch (sign_in) {
    case VaultProvider::Claude:
      return RunLogin{&has_native_claude_login, sync_claude};
    case VaultProvider::Codex:
      return RunLogin{&has_native_codex_login, prepare_codex};
    case VaultProvider::Github:
    case VaultProvider::AnthropicKey:
    case VaultProvider::OpenaiKey:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<RunRefusal>> CredentialsHook::prepare_run(
    proto::HarnessKind kind, harness::RunConfig& config) {
  auto state = state_;
  auto github = sync_github(state, config);
  co_await std::move(github);
  const auto family = vault_family(kind);
  const auto login = family ? run_login(family->sign_in) : std::nullopt;
  if (!login) co_return std::nullopt;
  auto preparing = login->prepare(state, config);
  co_return co_await std::move(preparing);
}

asio::awaitable<std::optional<std::string>> CredentialsHook::fingerprint(proto::HarnessKind kind) {
  auto state = state_;
  const auto family = vault_family(kind);
  const auto login = family ? run_login(family->sign_in) : std::nullopt;
  if (!login) co_return std::nullopt;
  const VaultProvider primary = family->sign_in;
  const VaultProvider fallback = family->key;
  bool (*native)(const CredentialsState&) = login->native;
  auto fetching = fetch_vault_grant(state, primary, kRunMargin, kLoginMaxAge);
  GrantOutcome outcome = co_await std::move(fetching);
  if (auto* granted = std::get_if<Granted>(&outcome)) co_return fingerprint_of(granted->grant);
  if (std::holds_alternative<Unavailable>(outcome)) co_return std::nullopt;
  auto checking = util::run_blocking([state, native] { return native(*state); });
  const bool has_native = co_await std::move(checking);
  if (has_native) co_return std::string("native");
  auto keying = fetch_vault_grant(state, fallback, kRunMargin, kLoginMaxAge);
  GrantOutcome key = co_await std::move(keying);
  if (auto* granted = std::get_if<Granted>(&key)) co_return fingerprint_of(granted->grant);
  if (std::holds_alternative<NotConnected>(key)) co_return std::string("none");
  co_return std::nullopt;
}

asio::awaitable<void> grant_refresh_loop(std::weak_ptr<CredentialsState> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto state = weak.lock();
      if (!state) co_return;
      auto passing = refresh_pass(state);
      co_await std::move(passing);
    }
    timer.expires_after(60s);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace rovedizi::credentials
