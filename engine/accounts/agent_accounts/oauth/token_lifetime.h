#pragma once

// Lifetimes a token server's answer gives in seconds ("expires_in" and the like), held to a
// century either way: the server's number must not overflow an expiry computed from it. Pure.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace rovedizi::agent_accounts::oauth {

// The answer's lifetime field `key`, bounded; none without it or when it is no 64-bit integer.
std::optional<std::int64_t> lifetime_secs(const boost::json::value& answer, std::string_view key);

// The answer's "expires_in", bounded; an hour without one.
std::int64_t token_lifetime_secs(const boost::json::value& answer);

}  // namespace rovedizi::agent_accounts::oauth
