/*
 * Maps reasoning efforts and sandbox modes to their words, and effort words back to efforts, with
 * the enum's numeric value as the index into a word table.
 */
#include "harness/run_settings.h"

#include <array>
#include <cstddef>

namespace rovedizi::harness {
namespace {

// Position carries the meaning: the effort with value 2 reads "medium", so reordering the words
// changes both directions.
constexpr std::array<std::string_view, 9> kEfforts = {
    "minimal", "low", "medium", "high", "xhigh", "max", "ultra", "ultracode", "ultrathink"};
constexpr std::array<std::string_view, 3> kSandbox = {"read-only", "workspace-write",
                                                      "danger-full-access"};

}  // namespace

std::string_view reasoning_effort_word(ReasoningEffort effort) {
  return kEfforts[static_cast<std::size_t>(effort)];
}

std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view word) {
  for (std::size_t i = 0; i < kEfforts.size(); ++i) {
    if (kEfforts[i] == word) return static_cast<ReasoningEffort>(i);
  }
  return std::nullopt;
}

std::string_view sandbox_mode_word(SandboxMode mode) {
  return kSandbox[static_cast<std::size_t>(mode)];
}

}  // namespace rovedizi::harness
