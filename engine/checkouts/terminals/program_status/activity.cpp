/*
 * Chooses the report to show by priority, then by latest change, and fills in a missing app from
 * the ids above it.
 */
#include "engine/checkouts/terminals/program_status/activity.h"

namespace rovedizi::terminals::program_status {

int state_priority(ProgramState state) {
  switch (state) {
    case ProgramState::Blocked:
      return 0;
    case ProgramState::Working:
      return 1;
    case ProgramState::Error:
      return 2;
    case ProgramState::Done:
      return 3;
    case ProgramState::Idle:
      return 4;
  }
  return 4;
}

std::optional<Choice> choose_report(const std::map<std::string, StatusEntry>& reports,
                                    std::optional<TimePoint> seen) {
  const StatusEntry* best = nullptr;
  for (const auto& [id, entry] : reports) {
    auto state = entry.report.state;
    // Only finished states can be dismissed by being seen; a blocked, working or idle report stays
    // a candidate however old it is.
    if (seen && (state == ProgramState::Done || state == ProgramState::Error) &&
        entry.updated_at <= *seen)
      continue;
    if (!best) {
      best = &entry;
      continue;
    }
    int p = state_priority(state);
    int q = state_priority(best->report.state);
    // Ids come in byte order, so on a full tie the earlier (smaller) id stays.
    if (p < q || (p == q && entry.updated_at > best->updated_at)) best = &entry;
  }
  if (!best) return std::nullopt;
  Choice choice{best->report, best->updated_at};
  // Walks up the id one slash at a time. For "a/b/c" it looks for an app at "a/b", then "a", then
  // the empty id, and stops at the first one found; intermediate ids without a report are passed
  // over.
  if (!choice.report.app && !choice.report.id.empty()) {
    std::string id = choice.report.id;
    for (;;) {
      auto slash = id.rfind('/');
      id = slash == std::string::npos ? std::string() : id.substr(0, slash);
      auto it = reports.find(id);
      if (it != reports.end() && it->second.report.app) {
        choice.report.app = it->second.report.app;
        break;
      }
      if (id.empty()) break;
    }
  }
  return choice;
}

}  // namespace rovedizi::terminals::program_status
