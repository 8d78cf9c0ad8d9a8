#pragma once

// The agent families the engine can drive, with their wire words and the display form used
// inside messages. Held here until the shared protocol types provide the same enumeration.

#include <array>
#include <optional>
#include <string_view>

namespace rovedizi::harness {

enum class HarnessKind {
  ClaudeCode,
  Codex,
  Cursor,
  Devin,
  Grok,
  Hermes,
  Pi,
  Opencode,
  Antigravity,
  Mock,
};

inline constexpr std::array<HarnessKind, 10> kAllHarnessKinds = {
    HarnessKind::ClaudeCode,  HarnessKind::Codex,  HarnessKind::Cursor, HarnessKind::Devin,
    HarnessKind::Grok,        HarnessKind::Hermes, HarnessKind::Pi,     HarnessKind::Opencode,
    HarnessKind::Antigravity, HarnessKind::Mock,
};

// "claude-code", "codex", ..., "mock".
std::string_view harness_kind_word(HarnessKind kind);
// "ClaudeCode", "Codex", ..., "Mock".
std::string_view harness_kind_display(HarnessKind kind);
// The kind whose wire word is `word` exactly.
std::optional<HarnessKind> parse_harness_kind(std::string_view word);

}  // namespace rovedizi::harness
