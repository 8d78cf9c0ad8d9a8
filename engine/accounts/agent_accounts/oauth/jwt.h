#pragma once

// Claims of a JWT read without verifying it (they only label an account), the OpenAI claims
// ChatGPT tokens carry, and the ChatGPT account a token pair names.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/accounts/agent_accounts/stores/slots.h"

namespace rovedizi::agent_accounts::oauth {

inline constexpr std::string_view kOpenAiAuthClaim = "https://api.openai.com/auth";
inline constexpr std::string_view kOpenAiProfileClaim = "https://api.openai.com/profile";

std::optional<boost::json::value> jwt_claims(std::string_view token);

// The claim's object member of the claims, or null.
const boost::json::value* claim_object(const std::optional<boost::json::value>& claims,
                                       std::string_view name);

// The login of a ChatGPT credential object ("access", "accountId") under a store key.
std::optional<LiveLogin> chatgpt_account(std::string_view store_key,
                                         const boost::json::value& credentials,
                                         std::optional<std::string_view> id_token);

}  // namespace rovedizi::agent_accounts::oauth
