#include "engine/accounts/agent_accounts/service.h"

#include "engine/accounts/agent_accounts/logins/sign_in.h"

#include <spdlog/spdlog.h>

#include "engine/accounts/agent_accounts/logins/pending.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "preview/login_relay/login_relay.h"
#include "util/time.h"

namespace rovedizi::agent_accounts {

namespace fs = std::filesystem;

AgentAccounts::AgentAccounts(boost::asio::any_io_executor executor, AgentStorePaths paths,
                             AccountSettings settings, usage::UsageCache cache,
                             std::shared_ptr<preview::LoginRelayRegistry> relay)
    : executor_(executor),
      paths_(std::move(paths)),
      settings_(std::move(settings)),
      operation_lock_(executor),
      tasks_(executor),
      usage_cache_(std::move(cache)),
      pending_(std::make_unique<PendingLogins>()),
      relay_(relay ? std::move(relay) : std::make_shared<preview::LoginRelayRegistry>()) {
  if (!settings_.now_ms) settings_.now_ms = [] { return util::now_unix_ms(); };
  if (!settings_.steady_now) settings_.steady_now = [] { return std::chrono::steady_clock::now(); };
  if (!settings_.env) settings_.env = util::process_env();
}

AgentAccounts::~AgentAccounts() = default;

stores::ClaudeCredentialRead AgentAccounts::cached_claude_credentials(
    const std::string& account_key) {
  const auto now = steady_now();
  {
    std::lock_guard lock(credential_mutex_);
    if (credential_cache_ && credential_cache_->account_key == account_key &&
        now - credential_cache_->at < std::chrono::seconds(10))
      return credential_cache_->read;
  }
  auto read = stores::read_claude_keychain(paths_);
  std::lock_guard lock(credential_mutex_);
  credential_cache_ = CredentialEntry{account_key, read, now};
  return read;
}

void AgentAccounts::clear_claude_credential_cache() {
  std::lock_guard lock(credential_mutex_);
  credential_cache_.reset();
}

bool AgentAccounts::begin_refresh(const std::string& slot_id) {
  std::lock_guard lock(refreshing_mutex_);
  return refreshing_.insert(slot_id).second;
}

void AgentAccounts::end_refresh(const std::string& slot_id) {
  std::lock_guard lock(refreshing_mutex_);
  refreshing_.erase(slot_id);
}

util::http::Request AgentAccounts::request(std::string method, std::string url) const {
  util::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.total_timeout = settings_.request_limit;
  r.max_redirects = 0;
  return r;
}

const std::shared_ptr<util::http::Driver>& AgentAccounts::probe_client() {
  if (!probe_client_) probe_client_ = util::http::make_driver(executor_);
  return probe_client_;
}

void remove_leftover_sign_in_homes(const fs::path& accounts_dir) {
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(accounts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".login-")) leftovers.push_back(it->path());
  }
  // Wiped like a cancelled sign-in's home: a file or a folder, with what it holds.
  for (const auto& path : leftovers) remove_sign_in_home(path);
}

AgentAccountsPtr build_agent_accounts(boost::asio::any_io_executor executor,
                                      const fs::path& data_dir, util::EnvLookup env,
                                      std::shared_ptr<preview::LoginRelayRegistry> relay,
                                      std::optional<AccountSettings> settings) {
  AccountSettings chosen = settings ? std::move(*settings) : AccountSettings{};
  if (!chosen.env) chosen.env = env;
  auto paths = resolve_store_paths(data_dir, env);
  const fs::path accounts = paths.accounts_dir();
  std::error_code ec;
  if (fs::is_directory(accounts, ec)) {
    if (auto made = create_private_dir(accounts); !made)
      spdlog::warn("could not make the agent-accounts dir private error={}",
                   made.error().message());
    // Sign-in homes of attempts the previous engine left hold fresh logins: gone with them.
    remove_leftover_sign_in_homes(accounts);
  }
  usage::UsageCache cache;
  if (auto bytes = stores::read_bytes(usage::usage_cache_path(data_dir)); bytes && *bytes) {
    if (auto loaded = usage::load_usage_cache(**bytes)) cache = std::move(*loaded);
  }
  return std::make_shared<AgentAccounts>(std::move(executor), std::move(paths), std::move(chosen),
                                         std::move(cache), std::move(relay));
}

}  // namespace rovedizi::agent_accounts
