#pragma once

// The account methods' work: activating a saved login, forgetting one (signing the program
// out when it is live), and pushing a saved login into an agent program's live store when the
// store is empty or holds the same account. Engine-thread coroutines.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/accounts/agent_accounts/account_error.h"
#include "engine/accounts/agent_accounts/list.h"
#include "engine/accounts/agent_accounts/service.h"

namespace rovedizi::agent_accounts {

boost::asio::awaitable<std::expected<AgentAccountsSnapshot, AccountError>> list_agent_accounts(
    AgentAccountsPtr service, bool force_usage);
boost::asio::awaitable<std::expected<AgentAccountsSnapshot, AccountError>> activate_account(
    AgentAccountsPtr service, proto::HarnessKind harness, std::string account_id);
boost::asio::awaitable<std::expected<AgentAccountsSnapshot, AccountError>> forget_account(
    AgentAccountsPtr service, proto::HarnessKind harness, std::string account_id);

// The live login's account key of a program (for Pi and OpenCode: of the given provider).
boost::asio::awaitable<std::optional<std::string>> live_account_key(
    AgentAccountsPtr service, proto::HarnessKind harness, std::optional<std::string> store_key);

// Writes the slot as the live login when the program has none or holds the same account.
boost::asio::awaitable<std::expected<void, AccountError>> sync_live_login(AgentAccountsPtr service,
                                                                          Slot slot);

}  // namespace rovedizi::agent_accounts
