#pragma once

// The bodies of the automation RPC methods that start, stop and report on runs: a run by hand,
// cancelling a run, an agent's result report, moving the next run and the run's tools. Work
// that changes runs (enqueue, launch, settlement) runs to its end on the engine whatever the
// caller does: a dropped call only stops waiting for it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/automations/host/host.h"
#include "engine/automations/host/method_error.h"

namespace rovedizi::automations {

template <class T>
using RunAnswer = boost::asio::awaitable<std::expected<T, MethodError>>;

RunAnswer<std::vector<AutomationRun>> run_automation(AutomationHostPtr host, std::string id,
                                                     std::optional<std::string> text,
                                                     std::optional<std::string> source);
RunAnswer<AutomationRun> cancel_automation_run(AutomationHostPtr host, std::string run_id);
RunAnswer<AutomationRun> report_automation_result(AutomationHostPtr host, std::string chat_id,
                                                  proto::AutomationOutcome status,
                                                  std::string summary);
RunAnswer<AutomationRun> reschedule_automation(AutomationHostPtr host, std::string chat_id,
                                               Instant at);
// {"servers": [...]}: each tool of the run's automation with its stored secrets.
RunAnswer<boost::json::value> get_automation_run_tools(AutomationHostPtr host, std::string chat_id);

// The first of the chat's five newest runs that is running or awaiting input; blocking.
std::optional<AutomationRun> active_run_of_chat(AutomationHost& host, const std::string& chat_id);

}  // namespace rovedizi::automations
