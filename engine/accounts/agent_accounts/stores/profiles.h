#pragma once

// Who a Pi or OpenCode provider login belongs to: read from the tokens (ChatGPT), from a saved
// login with the same token, or asked of the provider (Anthropic's profile, GitHub's user),
// with a cache per provider and token. Also Claude's plan label. Engine-thread coroutines.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/accounts/agent_accounts/service.h"
#include "engine/accounts/agent_accounts/stores/identity.h"

namespace rovedizi::agent_accounts::stores {

// "Max", "Pro", "Team", "Enterprise", with " 20×" for a tier ending in "_20x".
std::optional<std::string> claude_plan_label(const std::optional<std::string>& organization_type,
                                             const std::optional<std::string>& rate_limit_tier);

std::optional<std::string> provider_token(const boost::json::value& credentials);
std::string token_fingerprint(std::string_view token);

boost::asio::awaitable<std::optional<LiveLogin>> fetch_profile(AgentAccountsPtr service,
                                                               std::string provider,
                                                               boost::json::value credentials,
                                                               ProviderFamily family,
                                                               proto::HarnessKind harness);

boost::asio::awaitable<std::optional<std::pair<std::string, SlotProfile>>> github_user(
    AgentAccountsPtr service, std::string provider, std::string token,
    boost::json::value credentials);

}  // namespace rovedizi::agent_accounts::stores
