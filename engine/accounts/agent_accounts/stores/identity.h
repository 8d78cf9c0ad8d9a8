#pragma once

// Provider families of the logins Pi and OpenCode keep, and the rule that decides whether a
// base URL a login names itself may be contacted.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "proto/harness_kind.h"

namespace rovedizi::agent_accounts::stores {

enum class ProviderFamily { openai = 0, anthropic = 1, copilot = 2 };

std::optional<ProviderFamily> provider_kind(proto::HarnessKind harness, std::string_view id);

// Allowed domains for the kinds of endpoint a login may name.
std::span<const std::string_view> devin_domains();
std::span<const std::string_view> nous_domains();
std::span<const std::string_view> xai_domains();
std::span<const std::string_view> cursor_domains();

// The accepted URL text (trimmed), or none. Without a domain list only a single-label tenant of
// GitHub Enterprise Cloud's data-residency domain passes.
std::optional<std::string> vet_endpoint(std::string_view url,
                                        std::optional<std::span<const std::string_view>> domains,
                                        bool allow_loopback);

// The GitHub API base of a Copilot login: the default, or "https://api." + its enterprise
// host; none when its enterpriseUrl is refused.
std::optional<std::string> github_api_base(const boost::json::value& credentials,
                                           std::string_view default_base, bool allow_loopback);

}  // namespace rovedizi::agent_accounts::stores
