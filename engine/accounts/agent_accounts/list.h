#pragma once

// The agent-account list: one row per saved login of every agent program, rows for live logins
// that cannot be saved, the Hermes credential pool and the Antigravity login, each with its
// profile, whether it is live, whether it can be switched in and its cached plan usage. On the
// way every live login with credentials is saved into its slot; with `force_usage` the logins
// whose cache entry allows it are probed and the cache file rewritten.
//
// Engine-thread coroutine; the caller holds the service's operation lock. File work runs on
// the blocking pool.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/accounts/agent_accounts/account_error.h"
#include "engine/accounts/agent_accounts/service.h"
#include "engine/wire/rpc_types/harness_results.h"

namespace rovedizi::agent_accounts {

using rpc_types::AgentAccountsSnapshot;

boost::asio::awaitable<std::expected<AgentAccountsSnapshot, AccountError>> list_with_usage(
    AgentAccountsPtr service, bool force_usage);

// Saved-login-shaped records of Hermes's credential pool (never written to disk).
std::vector<Slot> hermes_pool(proto::HarnessKind harness, const AgentStorePaths& paths,
                              std::string* live_key);

}  // namespace rovedizi::agent_accounts
