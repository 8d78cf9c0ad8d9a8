#pragma once

// Everything decided before the Claude Code program starts: its command line, the mapping of
// the chat's reasoning level and model options onto flags and live settings, the Claude
// configuration folder and the child's environment. Pure apart from reading the engine's
// environment and two small settings files; thread-safe.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "harness/run_config.h"
#include "process/child_command.h"
#include "util/env.h"

namespace rovedizi::harness::claude {

inline constexpr std::string_view kManagedSettingsPath =
    "/Library/Application Support/ClaudeCode/managed-settings.json";
inline constexpr std::string_view kManagedMcpPath =
    "/Library/Application Support/ClaudeCode/managed-mcp.json";

extern const std::string_view kTitlePrompt;

// The settings a read-only chat's program reads: the user's own alone. The checkout's shared
// settings (its hooks, MCP servers, permission rules, plugins, commands, skills and agents), its
// ".mcp.json" servers and its "local" settings file are left out: a repository can commit that
// file too, and whoever wrote the repository gains no program run (hooks, "apiKeyHelper") and
// no tool through them.
inline constexpr std::string_view kReadOnlySettingSources = "user";

// The `--effort` word of a reasoning level for a model; none for ultrathink and no level.
std::optional<std::string> effort_word(std::optional<ReasoningEffort> level,
                                       const std::optional<std::string>& model);

// True when the option is JSON true, "on" or "true".
bool option_enabled(const boost::json::object& options, std::string_view id);

// The model word for "--model" and "set_model": the model, with "[1m]" when the option
// "contextWindow" is exactly "1m".
std::optional<std::string> model_arg(const RunConfig& config);

// The arguments that depend on the configuration (the comparison of two configurations).
std::vector<std::string> cli_args(const RunConfig& config);

// The object of an "apply_flag_settings" request: effortLevel, fastMode, alwaysThinkingEnabled,
// ultracode, false members kept.
boost::json::object effort_settings(const RunConfig& config);

// The Claude configuration folder rules. `env` is the run's own environment; `engine_env`
// answers the engine's variables.
std::filesystem::path choose_config_dir(const std::optional<std::string>& secure_storage,
                                        const std::optional<std::string>& config_dir);
std::filesystem::path config_dir(const std::map<std::string, std::string>& env,
                                 const util::EnvLookup& engine_env = util::process_env());
std::filesystem::path process_config_dir(const util::EnvLookup& engine_env = util::process_env());
std::filesystem::path config_dir_for_env(const std::map<std::string, std::string>& env,
                                         const util::EnvLookup& engine_env = util::process_env());

// The value CLAUDE_CODE_ENTRYPOINT gets: the managed settings, the user's settings, the run
// environment, else "rovedizi".
std::string entrypoint_value(const std::map<std::string, std::string>& env,
                             const util::EnvLookup& engine_env = util::process_env(),
                             const std::filesystem::path& managed_settings = kManagedSettingsPath);

// The whole command of a launch. Blocking: the child's PATH may wait for the one-time
// login-shell capture.
process::ChildCommand launch_command(const std::filesystem::path& executable,
                                     const RunConfig& config, bool title_mode,
                                     const util::EnvLookup& engine_env = util::process_env());

}  // namespace rovedizi::harness::claude
