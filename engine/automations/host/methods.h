#pragma once

// The bodies of the automation RPC methods that edit and show definitions: each works on the
// blocking pool and, after a change, rebuilds the view on the engine thread. Refusals are the
// user's sentence alone (`MethodError`).

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/automations/automation.h"
#include "engine/automations/host/host.h"
#include "engine/automations/host/method_error.h"

namespace rovedizi::automations {

template <class T>
using Answer = boost::asio::awaitable<std::expected<T, MethodError>>;

Answer<Automation> save_automation(AutomationHostPtr host, Automation automation,
                                   bool confirm_full_access);
Answer<Automation> set_automation_enabled(AutomationHostPtr host, std::string id, bool enabled);
Answer<void> delete_automation(AutomationHostPtr host, std::string id);

struct RunFlags {
  std::optional<std::string> run_id;
  std::optional<bool> read;
  std::optional<bool> archived;
  bool all_read = false;
};
// The run after the change, or none for allRead.
Answer<std::optional<AutomationRun>> update_run_flags(AutomationHostPtr host, RunFlags flags);

struct RunsQuery {
  std::optional<std::string> id;
  std::optional<proto::AutomationRunStatus> status;
  std::optional<std::size_t> limit;
};
Answer<std::vector<AutomationRun>> list_runs(AutomationHostPtr host, RunsQuery query);
Answer<void> configure_automations(AutomationHostPtr host,
                                   std::optional<std::uint32_t> max_concurrent_runs);

Answer<std::string> get_automation_memory(AutomationHostPtr host, std::string id);
Answer<void> set_automation_memory(AutomationHostPtr host, std::optional<std::string> id,
                                   std::optional<std::string> chat_id, std::string content);
Answer<boost::json::value> list_prompt_files(AutomationHostPtr host, std::string project_id);

struct Proposal {
  std::optional<std::string> chat_id;
  std::optional<std::string> automation_id;
  std::optional<boost::json::value> automation;
  std::optional<boost::json::value> patch;
  std::optional<std::string> note;
};
Answer<PendingChange> propose_automation_change(AutomationHostPtr host, Proposal proposal);
// The saved definition when approved, none when rejected.
Answer<std::optional<Automation>> resolve_automation_change(AutomationHostPtr host,
                                                            std::string change_id, bool approve);

Answer<boost::json::value> test_automation_preflight(AutomationHostPtr host, Automation automation);

// RFC 7396: a patch that is not an object replaces the target; null members remove.
boost::json::value merge_patch(boost::json::value target, const boost::json::value& patch);

}  // namespace rovedizi::automations
