#pragma once

// The reasoning level and the sandbox setting of an agent run, as the chat document, the
// registry, the RPC types and the harness adapters all name them.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "util/json_error.h"

namespace rovedizi::proto {

// Value order, lowest first.
enum class ReasoningEffort : std::uint8_t {
  Minimal,
  Low,
  Medium,
  High,
  Xhigh,
  Max,
  Ultra,
  Ultracode,
  Ultrathink,
};

enum class SandboxMode : std::uint8_t { ReadOnly, WorkspaceWrite, DangerFullAccess };

// The words, in value order.
inline constexpr std::array<std::string_view, 9> kReasoningEffortWords = {
    "minimal", "low", "medium", "high", "xhigh", "max", "ultra", "ultracode", "ultrathink"};
inline constexpr std::array<std::string_view, 3> kSandboxModeWords = {
    "read-only", "workspace-write", "danger-full-access"};

std::string_view reasoning_effort_word(ReasoningEffort effort);
std::string_view sandbox_mode_word(SandboxMode mode);

// Exact, case-sensitive words; any other text fails with the unknown-variant error.
std::expected<ReasoningEffort, util::JsonError> reasoning_effort_from(std::string_view word);
std::expected<SandboxMode, util::JsonError> sandbox_mode_from(std::string_view word);

}  // namespace rovedizi::proto
