#pragma once

// Plan-usage probes: one login's usage windows and plan label from its provider, or the
// failure kind. A saved Claude Code or Grok login whose token the provider refuses is refreshed
// once with its refresh token and asked again. Engine-thread coroutines; requests go through
// the engine's HTTP client with the service's limit.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/accounts/agent_accounts/service.h"
#include "engine/accounts/agent_accounts/stores/slots.h"
#include "engine/accounts/agent_accounts/usage/cache.h"
#include "util/http/types.h"

namespace rovedizi::agent_accounts::usage {

using ProbeResult = std::variant<proto::UsageSnapshot, ProbeError>;

boost::asio::awaitable<ProbeResult> refresh_usage(AgentAccountsPtr service,
                                                  proto::HarnessKind harness, Slot login,
                                                  bool active);

// One request: the answer's JSON or the failure kind.
boost::asio::awaitable<std::variant<boost::json::value, ProbeError>> probe_json(
    AgentAccountsPtr service, util::http::Request request, std::string provider, std::string step);

// A request that got no answer as a probe failure: a network failure, timed out when our own
// limit passed or the system gave up on the connection (ETIMEDOUT).
ProbeError unanswered(const util::http::Failure& failure);

// `retry-after` as seconds (digits with an optional "+", or an HTTP date from now).
std::optional<std::uint64_t> retry_after_secs(std::optional<std::string_view> header,
                                              std::chrono::system_clock::time_point now);

std::optional<double> lenient_number(const boost::json::value* value);
std::optional<proto::UtcTime> reset_date_field(const boost::json::value* value);

std::optional<proto::UsageSnapshot> read_cursor_usage(const boost::json::value& answer);
std::optional<proto::UsageSnapshot> read_nous_account(const boost::json::value& answer);
std::optional<proto::UsageSnapshot> read_copilot_user(const boost::json::value& answer);
std::optional<proto::UsageSnapshot> read_grok_billing(const boost::json::value& answer);

}  // namespace rovedizi::agent_accounts::usage

namespace rovedizi::agent_accounts::oauth {

// The new access token, none while another refresh of the login runs, or the failure.
boost::asio::awaitable<std::variant<std::optional<std::string>, usage::ProbeError>>
refresh_claude_token(AgentAccountsPtr service, Slot login);

}  // namespace rovedizi::agent_accounts::oauth
