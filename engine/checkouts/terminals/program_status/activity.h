#pragma once

// Which of a terminal's reports a chat shows: the most important one the user has not seen
// yet, with the app of its nearest ancestor when it names none. Pure.

#include <map>
#include <optional>
#include <string>

#include "engine/checkouts/terminals/program_status/status_report.h"

namespace rovedizi::terminals::program_status {

struct Choice {
  ProgramStatus report;
  TimePoint updated_at;
};

// blocked 0, working 1, error 2, done 3, idle 4: lower is more important.
int state_priority(ProgramState state);

// The terminal's choice among `reports`, leaving out done and error reports updated at or
// before `seen`; nothing when no report is left.
std::optional<Choice> choose_report(const std::map<std::string, StatusEntry>& reports,
                                    std::optional<TimePoint> seen);

}  // namespace rovedizi::terminals::program_status
