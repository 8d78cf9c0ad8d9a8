#pragma once

// The agent-accounts service in the core: built at assembly (login locations, the private
// accounts folder with leftover sign-in homes removed, the usage cache read from disk), its
// pending sign-ins cancelled at shutdown, and the usage-limit reset lookup the limit-resume
// loop asks when an agent's limit message names no reset time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/harness_kind.h"
#include "util/env.h"

namespace rovedizi::agent_accounts {
class AgentAccounts;
}

namespace rovedizi::engine {

// Blocking (file system): run it on the pool.
std::shared_ptr<agent_accounts::AgentAccounts> build_agent_accounts(
    boost::asio::any_io_executor executor, const std::filesystem::path& data_dir,
    util::EnvLookup env);

// The latest reset among the active account's windows used to 0.995 or more, when exactly one
// account of the family is active and the reset is plausible (after now, within 35 days).
boost::asio::awaitable<std::optional<std::chrono::system_clock::time_point>> usage_limit_reset(
    std::shared_ptr<agent_accounts::AgentAccounts> accounts, proto::HarnessKind harness);

// Cancels every pending sign-in (programs ended, listeners closed, sign-in homes removed).
void cancel_pending_sign_ins(agent_accounts::AgentAccounts& accounts);

}  // namespace rovedizi::engine
