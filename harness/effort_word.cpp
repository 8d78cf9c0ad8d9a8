/*
 * Maps a reasoning level to an agent's word, with fixed words up to High and the caller's words
 * above it.
 */
#include "harness/effort_word.h"

namespace rovedizi::harness {

std::optional<std::string> effort_word(std::optional<ReasoningEffort> level,
                                       const UpperEffortWords& upper) {
  if (!level) return std::nullopt;
  switch (*level) {
    case ReasoningEffort::Minimal:
    case ReasoningEffort::Low:
      return "low";
    case ReasoningEffort::Medium:
      return "medium";
    case ReasoningEffort::High:
      return "high";
    case ReasoningEffort::Xhigh:
      return upper.xhigh;
    case ReasoningEffort::Max:
      return upper.max;
    case ReasoningEffort::Ultra:
      return upper.ultra;
    case ReasoningEffort::Ultracode:
      return upper.ultracode;
    case ReasoningEffort::Ultrathink:
      return upper.ultrathink;
  }
  // A value that matches no case ends here and is left out, just like a missing level.
  return std::nullopt;
}

}  // namespace rovedizi::harness
