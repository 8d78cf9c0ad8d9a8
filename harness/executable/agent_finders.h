#pragma once

// The per-agent executable finders: an override variable first, then the shared search with
// each agent's own extra candidates; nothing found is `BinaryNotFound` with a text that lists
// the places searched. Blocking like the search itself.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness_error.h"
#include "process/child_command.h"
#include "util/env.h"

namespace rovedizi::harness {

// HOME when set and non-empty, else the user database's home folder, else ".".
std::string home_dir();

namespace executable {

// The override value as a path when it names a regular file, else `BinaryNotFound` with the
// value followed by " does not exist".
std::expected<std::filesystem::path, HarnessError> check_override(const std::string& value);

// The extra candidates of each agent (the "~" ones left out without HOME, except for Pi, which
// uses `home_dir`).
std::vector<std::filesystem::path> claude_candidates();
std::vector<std::filesystem::path> codex_candidates();
std::vector<std::filesystem::path> opencode_candidates();
std::vector<std::filesystem::path> pi_candidates();

// "1.0.32", or "custom override (unverified)" when CURSOR_SDK_SHIM_EXECUTABLE is set at all
// (in `env`; an empty lookup sets nothing).
std::string shim_sdk_pin(const util::EnvLookup& env);
// The same read from the engine's own environment.
std::string shim_sdk_pin();

// ROVEDIZI_OPENCODE_STARTUP_TIMEOUT_SECS read as an optional "+" and decimal digits; unset,
// invalid or 0 gives 300 s.
std::chrono::seconds opencode_startup_timeout();
// The same rule over a given value (none for unset).
std::chrono::seconds parse_startup_timeout(const std::optional<std::string>& value);

}  // namespace executable

namespace claude {
std::expected<std::filesystem::path, HarnessError> find_executable();
}
namespace codex {
// `configured` is the path set on the Codex harness, when it has one.
std::expected<std::filesystem::path, HarnessError> find_executable(
    const std::optional<std::filesystem::path>& configured = std::nullopt);
// `codex login` with the child environment and CODEX_HOME set to `codex_home`.
std::expected<process::ChildCommand, HarnessError> login_command(const std::string& codex_home);
}  // namespace codex
namespace opencode {
std::expected<std::filesystem::path, HarnessError> find_executable();
}
namespace pi {
std::expected<std::filesystem::path, HarnessError> find_executable();
}
namespace cursor {
// The Cursor agent's extra candidates (no search).
std::vector<std::filesystem::path> find_agent_cli();
// The Cursor agent program: the search for "cursor-agent" with those candidates.
std::optional<std::filesystem::path> agent_executable();
}  // namespace cursor

}  // namespace rovedizi::harness
