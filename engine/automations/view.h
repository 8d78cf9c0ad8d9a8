#pragma once

// The automations view the application watches: every automation with its next and last run,
// thirty local days of activity, its pause and counts, the pending changes, the inbox of runs
// that need attention, which chats belong to which automation, the run limit and the
// integrations. Built from copies the store hands over; pure and thread-safe.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/automations/automation.h"
#include "engine/automations/defs_file.h"
#include "engine/automations/run_record.h"
#include "engine/automations/schedule.h"

namespace rovedizi::automations {

struct DayActivity {
  std::uint32_t runs = 0;
  std::uint32_t findings = 0;
  std::uint32_t failures = 0;
  std::uint32_t skipped = 0;
  bool operator==(const DayActivity&) const = default;
};

struct AutomationSummary {
  Automation automation;
  std::optional<Instant> nextRunAt;
  std::optional<AutomationRun> lastRun;
  std::array<DayActivity, 30> activity{};
  std::optional<std::string> error;
  std::uint32_t consecutiveFailures = 0;
  std::uint32_t running = 0;
  std::uint32_t queued = 0;
  std::optional<std::string> projectName;
  bool operator==(const AutomationSummary&) const = default;
};

struct AutomationsView {
  std::vector<AutomationSummary> automations;
  std::vector<PendingChange> pending;
  std::vector<AutomationRun> inbox;
  std::vector<std::pair<std::string, std::string>> chats;  // chat id → automation id, in order
  std::uint32_t maxConcurrentRuns = 2;
  std::map<std::string, std::string> integrations;
  std::vector<std::string> signIn{"linear"};
  bool operator==(const AutomationsView&) const = default;
};

// Sets each tool's ready flag from the automation's stored secrets and blanks every env value.
void mark_tools_ready(Automation& automation, const ToolSecrets& secrets);

struct ViewInputs {
  DefsFile defs;
  std::vector<RunPtr> recent;  // the last 30 days, newest first
  Secrets secrets;
  Instant now{};
  schedule::Zone local_zone = nullptr;
  // The newest run of an automation at any time (for one without recent runs).
  std::function<std::optional<AutomationRun>(const std::string&)> newest_run;
  std::function<std::optional<std::string>(const std::string&)> project_name;
};

AutomationsView build_view(const ViewInputs& inputs);
boost::json::value to_value(const AutomationsView& view);

}  // namespace rovedizi::automations
