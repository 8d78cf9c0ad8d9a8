#include "engine/automations/view.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <date/tz.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/automations/json_in.h"

namespace rovedizi::automations {

namespace json = boost::json;
using Status = proto::AutomationRunStatus;

namespace {

constexpr std::size_t kInboxLimit = 100;

// The local day of an instant in one zone. The runs come newest first, so most fall in the
// span of the offset found for the one before: that offset is kept, and the zone's transitions
// are searched only when an instant leaves its span.
class LocalDays {
 public:
  explicit LocalDays(schedule::Zone zone) : zone_(zone) {}

  date::local_days operator()(Instant at) {
    const auto seconds = date::floor<std::chrono::seconds>(at);
    if (!known_ || seconds < span_.begin || seconds >= span_.end) {
      span_ = zone_->get_info(seconds);
      known_ = true;
    }
    return date::floor<date::days>(date::local_seconds{seconds.time_since_epoch()} + span_.offset);
  }

 private:
  schedule::Zone zone_;
  date::sys_info span_{};
  bool known_ = false;
};

bool needs_attention(const AutomationRun& run) {
  if (run.read || run.archived) return false;
  if (run.status == Status::AwaitingInput || run.status == Status::Failed ||
      run.status == Status::TimedOut)
    return true;
  return run.status == Status::Settled && run.outcome != proto::AutomationOutcome::NoAction;
}

}  // namespace

void mark_tools_ready(Automation& automation, const ToolSecrets& secrets) {
  for (auto& tool : automation.tools) {
    auto entry = secrets.find(tool.name);
    bool ready = true;
    for (auto& [key, value] : tool.env) {
      bool stored = false;
      if (entry != secrets.end()) {
        auto found = entry->second.find(key);
        stored = found != entry->second.end() && !found->second.empty();
      }
      ready = ready && stored;
      value.clear();
    }
    tool.ready = ready;
  }
}

AutomationsView build_view(const ViewInputs& in) {
  AutomationsView view;
  const schedule::Zone zone = in.local_zone ? in.local_zone : schedule::utc_zone();
  LocalDays local_day(zone);
  const auto today = local_day(in.now);
  // Each automation's recent runs, newest first.
  std::unordered_map<std::string_view, std::vector<const AutomationRun*>> runs_of;
  runs_of.reserve(in.defs.automations.size());
  for (const auto& run : in.recent) runs_of[run->automationId].push_back(run.get());
  const std::vector<const AutomationRun*> none;
  view.automations.reserve(in.defs.automations.size());
  for (const auto& automation : in.defs.automations) {
    AutomationSummary summary;
    summary.automation = automation;
    auto found = runs_of.find(automation.id);
    const auto& runs = found == runs_of.end() ? none : found->second;
    for (const auto* run : runs) {
      if (run->status == Status::Running || run->status == Status::AwaitingInput) ++summary.running;
      if (run->status == Status::Queued) ++summary.queued;
      auto d = (today - local_day(run->createdAt)).count();
      if (d < 0 || d > 29) continue;
      auto& day = summary.activity[static_cast<std::size_t>(29 - d)];
      if (run->status == Status::Skipped) {
        ++day.skipped;
      } else if (run->status == Status::Failed || run->status == Status::TimedOut) {
        ++day.runs;
        ++day.failures;
      } else {
        ++day.runs;
        if (run->outcome && *run->outcome != proto::AutomationOutcome::NoAction) ++day.findings;
      }
    }
    auto not_skipped = std::find_if(runs.begin(), runs.end(), [](const AutomationRun* r) {
      return r->status != Status::Skipped;
    });
    if (not_skipped != runs.end()) {
      summary.lastRun = **not_skipped;
    } else if (!runs.empty()) {
      summary.lastRun = *runs.front();
    } else if (in.newest_run) {
      summary.lastRun = in.newest_run(automation.id);
    }
    AutomationState state;
    if (auto found = in.defs.state.find(automation.id); found != in.defs.state.end())
      state = found->second;
    summary.error = state.pausedError;
    summary.consecutiveFailures = state.consecutiveFailures;
    if (automation.enabled && !state.pausedError)
      summary.nextRunAt = schedule::next_run_at(automation, state, in.now);
    if (in.project_name) summary.projectName = in.project_name(automation.projectId);
    mark_tools_ready(summary.automation, tool_secrets_of(in.secrets, automation.id));
    view.automations.push_back(std::move(summary));
  }
  view.pending = in.defs.pending;
  for (const auto& run : in.recent) {
    if (view.inbox.size() >= kInboxLimit) break;
    if (needs_attention(*run)) view.inbox.push_back(*run);
  }
  std::unordered_set<std::string_view> known_chats;
  known_chats.reserve(in.recent.size());
  view.chats.reserve(in.recent.size());
  for (const auto& run : in.recent) {
    if (!run->chatId) continue;
    if (known_chats.insert(*run->chatId).second)
      view.chats.emplace_back(*run->chatId, run->automationId);
  }
  view.maxConcurrentRuns = in.defs.settings.maxConcurrentRuns;
  if (const auto* integrations = in.secrets.if_contains("_integrations")) {
    if (const auto* o = integrations->if_object()) {
      for (const auto& [name, record] : *o) {
        std::string user;
        if (const auto* r = record.if_object()) {
          if (const auto* u = r->if_contains("user"); u && u->is_string())
            user = std::string(u->get_string());
        }
        view.integrations[std::string(name)] = std::move(user);
      }
    }
  }
  return view;
}

json::value to_value(const AutomationsView& view) {
  json::object o;
  json::array automations;
  for (const auto& s : view.automations) {
    json::object summary;
    summary["automation"] = to_value(s.automation);
    if (s.nextRunAt) summary["nextRunAt"] = json_in::instant_text(*s.nextRunAt);
    if (s.lastRun) summary["lastRun"] = to_value(*s.lastRun);
    json::array activity;
    for (const auto& day : s.activity) {
      json::object d;
      d["runs"] = day.runs;
      d["findings"] = day.findings;
      d["failures"] = day.failures;
      d["skipped"] = day.skipped;
      activity.push_back(std::move(d));
    }
    summary["activity"] = std::move(activity);
    if (s.error) summary["error"] = *s.error;
    summary["consecutiveFailures"] = s.consecutiveFailures;
    summary["running"] = s.running;
    summary["queued"] = s.queued;
    if (s.projectName) {
      summary["projectName"] = *s.projectName;
    } else {
      summary["projectName"] = nullptr;
    }
    automations.push_back(std::move(summary));
  }
  o["automations"] = std::move(automations);
  json::array pending;
  for (const auto& c : view.pending) pending.push_back(to_value(c));
  o["pending"] = std::move(pending);
  json::array inbox;
  for (const auto& r : view.inbox) inbox.push_back(to_value(r));
  o["inbox"] = std::move(inbox);
  json::object chats;
  for (const auto& [chat, automation] : view.chats) chats[chat] = automation;
  o["chats"] = std::move(chats);
  o["maxConcurrentRuns"] = view.maxConcurrentRuns;
  if (!view.integrations.empty()) {
    json::object integrations;
    for (const auto& [name, user] : view.integrations) integrations[name] = user;
    o["integrations"] = std::move(integrations);
  }
  json::array sign_in;
  for (const auto& name : view.signIn) sign_in.emplace_back(name);
  o["signIn"] = std::move(sign_in);
  return o;
}

}  // namespace rovedizi::automations
