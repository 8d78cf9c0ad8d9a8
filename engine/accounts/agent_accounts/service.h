#pragma once

// AgentAccounts: the engine's one agent-accounts service. It holds where the agent programs
// keep their logins, the provider endpoints (settings: tests point them at local fakes), the
// shared HTTP client options, the account operation lock, and the short-lived caches and
// tables the list, the probes and the sign-ins share.
//
// Engine-thread object: built at core assembly, shared by the account handlers and the
// shutdown. The plain mutexes below are held only for a lookup or an update, never across an
// await; the operation lock is asynchronous and held across awaits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/accounts/agent_accounts/usage/cache.h"
#include "util/async_mutex.h"
#include "util/env.h"
#include "util/http/http_client.h"
#include "util/http/types.h"
#include "util/task_tracker.h"

namespace rovedizi::preview {
class LoginRelayRegistry;
}

namespace rovedizi::agent_accounts {

class PendingLogins;

// Provider endpoints; every one is a setting so tests can point it at a local fake.
struct AccountEndpoints {
  std::string claude_usage_url = "https://api.anthropic.com/api/oauth/usage";
  std::string claude_refresh_url = "https://console.anthropic.com/v1/oauth/token";
  std::string claude_profile_url = "https://api.anthropic.com/api/oauth/profile";
  std::string claude_token_url = "https://platform.claude.com/v1/oauth/token";
  // The loopback sign-in's authorize endpoint, and the pasted-code sign-in's.
  std::string claude_login_url = "https://claude.ai/cai/oauth/authorize";
  std::string claude_authorize_url = "https://claude.ai/oauth/authorize";
  std::string claude_console_token_url = "https://console.anthropic.com/v1/oauth/token";
  std::string claude_code_callback_url = "https://console.anthropic.com/oauth/code/callback";
  std::string claude_success_url = "https://platform.claude.com/oauth/code/success?app=claude-code";
  std::string chatgpt_usage_url = "https://chatgpt.com/backend-api/wham/usage";
  std::string grok_billing_url = "https://cli-chat-proxy.grok.com/v1/billing?format=credits";
  std::string github_api_url = "https://api.github.com";
  std::string github_web_url = "https://github.com";
  std::string openai_issuer = "https://auth.openai.com";
  std::string nous_portal_url = "https://portal.nousresearch.com";
  std::string cursor_api_url = "https://api2.cursor.sh";
  std::string devin_api_url = "https://server.codeium.com";
  std::string xai_issuer = "https://auth.x.ai";
};

struct AccountSettings {
  AccountEndpoints endpoints;
  std::uint16_t chatgpt_callback_port = 1455;
  bool refresh_saved_logins = true;
  bool allow_loopback_endpoints = false;
  // Every provider request is limited to this unless it sets its own limit.
  std::chrono::milliseconds request_limit{8000};
  // Wall clock (epoch milliseconds) and monotonic clock; injectable for tests.
  std::function<std::int64_t()> now_ms;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  util::EnvLookup env;
};

struct ProfileCacheEntry {
  std::optional<std::pair<std::string, SlotProfile>> found;
  std::chrono::steady_clock::time_point failed_at{};
};

class AgentAccounts {
 public:
  AgentAccounts(boost::asio::any_io_executor executor, AgentStorePaths paths,
                AccountSettings settings, usage::UsageCache cache,
                std::shared_ptr<preview::LoginRelayRegistry> relay);
  ~AgentAccounts();
  AgentAccounts(const AgentAccounts&) = delete;
  AgentAccounts& operator=(const AgentAccounts&) = delete;

  boost::asio::any_io_executor executor() const { return executor_; }
  const AgentStorePaths& paths() const { return paths_; }
  const AccountSettings& settings() const { return settings_; }
  const AccountEndpoints& endpoints() const { return settings_.endpoints; }
  std::int64_t now_ms() const { return settings_.now_ms(); }
  std::chrono::steady_clock::time_point steady_now() const { return settings_.steady_now(); }

  // The account operation lock: list, activate, forget and the filing of new logins.
  util::AsyncMutex& operation_lock() { return operation_lock_; }

  // Claude Code's credential read, reused for under 10 s per account key.
  stores::ClaudeCredentialRead cached_claude_credentials(const std::string& account_key);
  void clear_claude_credential_cache();

  // The saved-login ids whose token is being refreshed now.
  bool begin_refresh(const std::string& slot_id);
  void end_refresh(const std::string& slot_id);

  std::mutex& profile_mutex() { return profile_mutex_; }
  std::map<std::string, ProfileCacheEntry>& profile_cache() { return profile_cache_; }

  // The usage cache and the in-flight set, behind one lock (taken together when probes are
  // chosen).
  std::mutex& usage_mutex() { return usage_mutex_; }
  usage::UsageCache& usage_cache() { return usage_cache_; }
  std::set<std::string>& in_flight() { return in_flight_; }
  usage::UsageCacheWriter& usage_writer() { return usage_writer_; }

  PendingLogins& pending() { return *pending_; }
  preview::LoginRelayRegistry& relay() { return *relay_; }
  // The sign-ins' own tasks (listeners, polls, program output, lock heartbeats); the shutdown
  // waits for them after it has ended the pending sign-ins. Engine thread.
  util::TaskTracker& tasks() { return tasks_; }

  // A request with the service's limit applied.
  util::http::Request request(std::string method, std::string url) const;

  // The client of the usage probes: transfers driven on the engine thread, so that a forced
  // list's probes all wait side by side without holding a thread each. Made at first use.
  // Engine thread.
  const std::shared_ptr<util::http::Driver>& probe_client();

 private:
  boost::asio::any_io_executor executor_;
  AgentStorePaths paths_;
  AccountSettings settings_;
  util::AsyncMutex operation_lock_;
  util::TaskTracker tasks_;

  std::mutex credential_mutex_;
  struct CredentialEntry {
    std::string account_key;
    stores::ClaudeCredentialRead read;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<CredentialEntry> credential_cache_;

  std::mutex refreshing_mutex_;
  std::set<std::string> refreshing_;

  std::mutex profile_mutex_;
  std::map<std::string, ProfileCacheEntry> profile_cache_;

  std::mutex usage_mutex_;
  usage::UsageCache usage_cache_;
  std::set<std::string> in_flight_;
  usage::UsageCacheWriter usage_writer_;

  std::unique_ptr<PendingLogins> pending_;
  std::shared_ptr<preview::LoginRelayRegistry> relay_;
  std::shared_ptr<util::http::Driver> probe_client_;
};

using AgentAccountsPtr = std::shared_ptr<AgentAccounts>;

// The start-up build: the store paths, the private accounts folder, leftover sign-in homes
// removed, the usage cache read from disk. Blocking (file system): run it on the pool.
AgentAccountsPtr build_agent_accounts(boost::asio::any_io_executor executor,
                                      const std::filesystem::path& data_dir, util::EnvLookup env,
                                      std::shared_ptr<preview::LoginRelayRegistry> relay,
                                      std::optional<AccountSettings> settings = std::nullopt);

// Removes every ".login-" entry of the accounts folder, file or folder with what it holds.
void remove_leftover_sign_in_homes(const std::filesystem::path& accounts_dir);

}  // namespace rovedizi::agent_accounts
