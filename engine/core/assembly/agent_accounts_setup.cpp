/*
 * Builds the accounts service with a fresh login relay registry, cancels its pending sign-ins, and
 * works out when a harness's usage limit lifts. The lookup answers none whenever the listing fails
 * or leaves the answer open, so a caller must be ready to have no time.
 */
#include "engine/core/assembly/agent_accounts_setup.h"

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/logins/sign_in.h"
#include "engine/accounts/agent_accounts/service.h"
#include "preview/login_relay/login_relay.h"
#include "proto/usage.h"

namespace rovedizi::engine {

std::shared_ptr<agent_accounts::AgentAccounts> build_agent_accounts(
    boost::asio::any_io_executor executor, const std::filesystem::path& data_dir,
    util::EnvLookup env) {
  return agent_accounts::build_agent_accounts(std::move(executor), data_dir, std::move(env),
                                              std::make_shared<preview::LoginRelayRegistry>());
}

boost::asio::awaitable<std::optional<std::chrono::system_clock::time_point>> usage_limit_reset(
    std::shared_ptr<agent_accounts::AgentAccounts> accounts, proto::HarnessKind harness) {
  using Time = std::chrono::system_clock::time_point;
  if (!accounts) co_return std::nullopt;
  auto listing = agent_accounts::list_agent_accounts(accounts, false);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::nullopt;
  const rpc_types::AgentAccount* active = nullptr;
  for (const auto& row : listed->accounts) {
    if (row.harness != harness || !row.active) continue;
    if (active) co_return std::nullopt;  // two active accounts: no single answer
    active = &row;
  }
  if (!active) co_return std::nullopt;
  std::optional<Time> latest;
  for (const auto& window : active->usageWindows) {
    // The negated >= also skips a NaN fraction. Of the windows that are full the latest reset
    // wins: with 1.0 resetting at 14:00 and 0.996 at 18:00, the answer is 18:00, since the account
    // is held back until both have reset.
    if (!(window.usedFraction >= 0.995f) || !window.resetsAt) continue;
    const Time reset = *window.resetsAt;
    if (!latest || reset > *latest) latest = reset;
  }
  if (!latest) co_return std::nullopt;
  // The service's now_ms is the clock here, not the system clock directly.
  const Time now =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(accounts->now_ms()));
  if (!proto::is_plausible_reset_time(*latest, now)) co_return std::nullopt;
  co_return latest;
}

void cancel_pending_sign_ins(agent_accounts::AgentAccounts& accounts) {
  for (const auto& id : accounts.pending().ids()) agent_accounts::cancel_login(accounts, id);
}

}  // namespace rovedizi::engine
