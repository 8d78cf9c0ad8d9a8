#pragma once

// The word an agent program's command line or protocol takes for a reasoning level. Every
// family names Minimal and Low "low", then "medium" and "high"; the levels above differ per
// family and are given by the caller.

#include <optional>
#include <string>

#include "harness/run_settings.h"

namespace rovedizi::harness {

// The family's words for the levels above High; none leaves the level out.
struct UpperEffortWords {
  std::optional<std::string> xhigh;
  std::optional<std::string> max;
  std::optional<std::string> ultra;
  std::optional<std::string> ultracode;
  std::optional<std::string> ultrathink;
};

// None for no level.
std::optional<std::string> effort_word(std::optional<ReasoningEffort> level,
                                       const UpperEffortWords& upper);

}  // namespace rovedizi::harness
