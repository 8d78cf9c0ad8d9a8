/*
 * Turns agent kinds into words and back by position: an enumerator's integer value indexes both
 * tables, and the index of an exactly matching word picks the kind from kAllHarnessKinds.
 */
#include "harness/harness_kind.h"

#include <cstddef>

namespace rovedizi::harness {
namespace {

// Both tables must keep the enumerators' order; two swapped entries would still compile.
constexpr std::array<std::string_view, 10> kWords = {
    "claude-code", "codex", "cursor",   "devin",       "grok",
    "hermes",      "pi",    "opencode", "antigravity", "mock",
};
constexpr std::array<std::string_view, 10> kDisplay = {
    "ClaudeCode", "Codex", "Cursor",   "Devin",       "Grok",
    "Hermes",     "Pi",    "Opencode", "Antigravity", "Mock",
};

}  // namespace

std::string_view harness_kind_word(HarnessKind kind) {
  return kWords[static_cast<std::size_t>(kind)];
}

std::string_view harness_kind_display(HarnessKind kind) {
  return kDisplay[static_cast<std::size_t>(kind)];
}

std::optional<HarnessKind> parse_harness_kind(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return kAllHarnessKinds[i];
  }
  return std::nullopt;
}

}  // namespace rovedizi::harness
