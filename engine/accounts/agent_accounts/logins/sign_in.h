#pragma once

// Sign-ins that add agent logins: starting one by agent program and provider (Claude OAuth with
// PKCE on a loopback callback or a pasted code, ChatGPT OAuth on port 1455, GitHub's device
// code, and the agent programs' own sign-in commands), polling, completing a pasted code,
// cancelling, and relaying a browser callback that reached another device.
//
// Engine-thread coroutines; attempts live in the service's pending table.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/url/url_view.hpp>

#include "engine/accounts/agent_accounts/list.h"
#include "engine/accounts/agent_accounts/logins/login_error.h"
#include "engine/accounts/agent_accounts/logins/pending.h"
#include "engine/accounts/agent_accounts/service.h"
#include "engine/wire/rpc_types/harness_results.h"
#include "util/http/callback_server.h"

namespace rovedizi::agent_accounts {

using rpc_types::AgentLoginPoll;
using rpc_types::AgentLoginStart;
using rpc_types::RelayAgentLoginCallbackResult;

struct StartLoginRequest {
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  std::optional<std::string> provider;
  // The device that asked; for a call from a paired device, its authenticated id.
  std::optional<std::string> requester_device_id;
};

boost::asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_login(
    AgentAccountsPtr service, StartLoginRequest request);
boost::asio::awaitable<std::expected<AgentAccountsSnapshot, LoginError>> complete_login(
    AgentAccountsPtr service, std::string login_id, std::string code);
boost::asio::awaitable<std::expected<AgentLoginPoll, LoginError>> poll_login(
    AgentAccountsPtr service, std::string login_id);
boost::asio::awaitable<std::expected<RelayAgentLoginCallbackResult, LoginError>>
relay_login_callback(AgentAccountsPtr service, std::string login_id,
                     std::optional<std::string> requester_device_id, std::string path);

// Takes the attempt out (with its relay registration) and stops it: a program's whole process
// group is killed and its sign-in home removed, a task is aborted. Unknown ids: nothing.
void cancel_login(AgentAccounts& service, const std::string& login_id);
void prune_expired_logins(AgentAccounts& service);
void cancel_logins_for_harness(AgentAccounts& service, proto::HarnessKind harness);
void release_port_1455(AgentAccounts& service);

// The sign-ins of `harness` over its ACP server: Devin's form (a private home whose data,
// config and cache folders Devin is pointed at, its browser recorded) and Antigravity's (its
// live login signed in directly); both register a task attempt and answer at once, without a
// URL.
boost::asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_cli_login(
    AgentAccountsPtr service, proto::HarnessKind harness, std::optional<std::string> requester);
boost::asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_antigravity_sign_in(
    AgentAccountsPtr service, proto::HarnessKind harness, std::optional<std::string> requester);
// An https Devin sign-in page (its CLI or editor sign-in path) whose redirect_uri, when it has
// one, is an http loopback address with a port.
bool is_sign_in_url(std::string_view text);

// The final step of a Cloud connect: takes the finished `auth.json` and answers the outcome.
using CodexLoginCompletion =
    std::function<boost::asio::awaitable<std::expected<void, engine::KeptError>>(
        boost::json::object auth)>;
// The Cloud connect sign-in: `codex login` driven to completion inside the engine (codex), or
// the Claude sign-in handing its login to the completion (claude-code).
boost::asio::awaitable<std::expected<AgentLoginStart, LoginError>> codex_cli_login(
    CodexLoginCompletion completion, AgentAccountsPtr service, proto::HarnessKind harness);

// `.login-<id>` in the accounts folder, 0700.
std::expected<std::filesystem::path, std::error_code> sign_in_home(
    const std::filesystem::path& data_dir, const std::string& login_id);
// Zeroes every file under it, then removes it. Blocking; never fails.
void remove_sign_in_home(const std::filesystem::path& home);
std::optional<std::filesystem::path> ensure_noop_browser(const std::filesystem::path& folder);
std::optional<std::filesystem::path> ensure_record_browser(const std::filesystem::path& folder);

// An https URL without user, password or port whose host is one of the domains or below one.
bool is_https_on_hosts(const boost::urls::url_view& url, std::span<const std::string_view> domains);
// The first https URL in the text on one of the domains (or a subdomain).
std::optional<std::string> find_url_on_hosts(std::string_view text,
                                             std::span<const std::string_view> domains);

namespace oauth {
std::string random_token();
struct PkcePair {
  std::string verifier;
  std::string challenge;
};
PkcePair pkce_pair();
// A page for the callback server: the status, one header when given, and "Cache-Control:
// no-store".
util::http::CallbackReply http_response(unsigned status,
                                        std::optional<std::pair<std::string, std::string>> header,
                                        std::string body);
std::string escape_html(std::string_view text);
}  // namespace oauth

}  // namespace rovedizi::agent_accounts
