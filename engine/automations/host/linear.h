#pragma once

// Linear's GraphQL API and the Linear issue trigger: the one request routine every Linear call
// goes through, and the poller that asks Linear every two minutes for the issues created since
// its cursor (kept in a state file, so issues made while the engine was off are found after the
// next start) and hands them to the host task, which fires the automations whose Linear
// triggers match them. The endpoint is a setting: ROVEDIZI_LINEAR_API_URL (Linear's public API
// by default) with /graphql under it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/automations/automation.h"
#include "engine/automations/host/host.h"
#include "engine/automations/host/linear_error.h"
#include "engine/automations/host/trigger_reports.h"
#include "engine/automations/run_payload.h"

namespace rovedizi::automations::linear {

// ROVEDIZI_LINEAR_API_URL, trimmed, else https://api.linear.app.
std::string api_url();

// POSTs {"query", "variables"} to the GraphQL endpoint with the Authorization value as given
// (30 s). The reply's data, or Unanswered, Unreadable, Said (the first error's message, read
// before the status) or Status.
boost::asio::awaitable<std::expected<boost::json::value, LinearError>> graphql(
    std::string authorization, std::string query, boost::json::value variables);

const std::string& new_issues_query();
// An issue node of the reply; none without a text id or an RFC 3339 createdAt.
std::optional<triggers::LinearIssue> read_issue(const boost::json::value& node);
// The cursor file's time; none when unreadable, of another form, or null.
std::optional<Instant> read_cursor(std::string_view text);
std::string cursor_text(Instant since);
// The time as the query's variable: RFC 3339 with "+00:00".
std::string since_variable(Instant since);
// Writes the cursor file (owner-only); a failure is ignored. Blocking.
void save_cursor(const std::filesystem::path& file, Instant since);

// The poller; runs until the host is gone or the task is cancelled.
boost::asio::awaitable<void> poll_new_issues(
    std::weak_ptr<AutomationHost> host, std::filesystem::path cursor_file,
    std::chrono::milliseconds interval = std::chrono::seconds(120));

// Team, project and labels of the trigger against the issue (trimmed, ASCII case ignored).
bool issue_matches(const LinearTrigger& trigger, const triggers::LinearIssue& issue);
// The fired event of one issue: labelled "<identifier>: <title>" cut to 80 characters.
FiredEvent linear_fired_event(const triggers::LinearIssue& issue, Instant now);

// Fires one run per matching (automation, trigger, issue).
boost::asio::awaitable<void> intake_linear_event(AutomationHostPtr host,
                                                 std::vector<triggers::LinearIssue> issues);

// Runs one poller while an active automation has a Linear trigger and Linear is connected,
// replaced when the connection's user or kind changes.
boost::asio::awaitable<void> setup_linear_watcher(AutomationHostPtr host);

}  // namespace rovedizi::automations::linear
