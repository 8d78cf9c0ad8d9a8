#pragma once

// The browser sign-ins the engine drives itself: Claude for Claude Code (PKCE with a loopback
// callback, or a pasted code), ChatGPT for OpenCode and Pi (PKCE on port 1455) and GitHub's
// device code for OpenCode's Copilot. Engine-thread coroutines.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/accounts/agent_accounts/logins/sign_in.h"

namespace rovedizi::agent_accounts::oauth {

inline constexpr std::string_view kClaudeClientId = "4be07f31-a2c8-4f6d-9b53-0c7e8ad214b9";
inline constexpr std::string_view kClaudeLoopbackScope =
    "org:create_api_key user:profile user:inference user:sessions:claude_code user:mcp_servers "
    "user:file_upload user:plugins";
inline constexpr std::string_view kClaudePasteScope =
    "org:create_api_key user:profile user:inference";
inline constexpr std::string_view kChatGptClientId = "app_Tq4vN8cLw2Jx6Gb0Rk9sYd3f";
inline constexpr std::string_view kGithubClientId = "Kq7Rz2mXp9Tn4Wd8Hs6Y";

// The Anthropic sign-in of `harness`, a family whose logins are kept in Claude Code's files.
boost::asio::awaitable<AgentLoginStart> start_claude_login(
    AgentAccountsPtr service, proto::HarnessKind harness,
    std::shared_ptr<ClaudeCredentialSink> sink);
AgentLoginStart start_claude_paste_login(AgentAccounts& service, proto::HarnessKind harness,
                                         std::shared_ptr<ClaudeCredentialSink> sink);
// Exchanges a Claude code and files the login as one of `harness`, or hands it to `sink`.
// Cancelled, and nothing filed or handed over, when `stop` is set once the exchange is back or
// the lock is held.
boost::asio::awaitable<std::expected<void, LoginError>> exchange_claude_code(
    AgentAccountsPtr service, proto::HarnessKind harness, std::string token_url, std::string code,
    std::string state, std::string verifier, std::string redirect_uri, std::string scope,
    std::shared_ptr<ClaudeCredentialSink> sink, SignInStopPtr stop);

// Starts a ChatGPT sign-in for a family that keeps provider logins (`provider_program`), with
// its program's name as the originator; Unsupported for any other family.
boost::asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_chatgpt_login(
    AgentAccountsPtr service, proto::HarnessKind harness, std::string store_key);

// Requests the device code and starts the polling task.
boost::asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_github_device_login(
    AgentAccountsPtr service, proto::HarnessKind harness);

// Files a signed-in login: saved as a slot, then live when the program has none or holds it.
// Cancelled, and nothing filed, when `stop` is set by the time the account lock is held.
boost::asio::awaitable<std::expected<void, LoginError>> store_signed_in_login(
    AgentAccountsPtr service, proto::HarnessKind harness, LiveLogin login,
    SignInStopPtr stop = nullptr);

}  // namespace rovedizi::agent_accounts::oauth
