#pragma once

// The reasoning level and sandbox setting of a run. Held here until the document schema
// provides the same enumerations.

#include <optional>
#include <string_view>

namespace rovedizi::harness {

// Value order, lowest first.
enum class ReasoningEffort { Minimal, Low, Medium, High, Xhigh, Max, Ultra, Ultracode, Ultrathink };

enum class SandboxMode { ReadOnly, WorkspaceWrite, DangerFullAccess };

// "minimal", "low", ..., "ultrathink".
std::string_view reasoning_effort_word(ReasoningEffort effort);
std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view word);

// "read-only", "workspace-write", "danger-full-access".
std::string_view sandbox_mode_word(SandboxMode mode);

}  // namespace rovedizi::harness
