#pragma once

// The worktree root: the folder under which chats' worktrees are created, chosen by the
// `ROVEDIZI_WORKTREES_DIR` override, else the user's custom folder kept in
// `worktree-settings.json`, else `~/.rovedizi/worktrees` (which does not follow the data
// directory). The settings are guarded by the state's own mutex; the override and the default
// never change after start-up.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/repo_params.h"
#include "engine/wire/rpc_types/worktree_results.h"
#include "util/env.h"

namespace rovedizi::repos {

inline constexpr std::string_view kWorktreesDirVariable = "ROVEDIZI_WORKTREES_DIR";
inline constexpr std::string_view kWorktreeSettingsFile = "worktree-settings.json";

struct StoredWorktreeSettings {
  bool use_custom_directory = false;
  std::optional<std::string> custom_directory;
  bool operator==(const StoredWorktreeSettings&) const = default;
};

struct WorktreeSettingsState {
  std::filesystem::path settings_file;
  std::filesystem::path default_root;
  std::optional<std::filesystem::path> environment_override;

  // Guards `settings`; held across the settings file write so that concurrent writers are
  // serialised there.
  mutable std::mutex mutex;
  StoredWorktreeSettings settings;
};

// The user's home folder: HOME when set and not empty, else USERPROFILE, else "/".
std::filesystem::path home_dir(const util::EnvLookup& env);

// Reads the settings file leniently: missing, unreadable or malformed content, or a custom
// folder switched on without an absolute folder, gives the defaults. Blocking.
StoredWorktreeSettings load_worktree_settings(const std::filesystem::path& settings_file);

// The settings file's text: two-space pretty JSON with both keys and a final newline.
std::string worktree_settings_text(const StoredWorktreeSettings& settings);

// Fills `state` once at start-up from the data directory and the environment. Blocking.
void init_worktree_settings(WorktreeSettingsState& state, const std::filesystem::path& data_dir,
                            const util::EnvLookup& env);

// The override, else the custom folder when switched on, else the default root. Takes the
// mutex briefly; never fails.
std::filesystem::path effective_root(const WorktreeSettingsState& state);

// The GetWorktreeSettings answer. Never fails.
rpc_types::WorktreeSettingsResult worktree_settings_view(const WorktreeSettingsState& state);

// The folder check of a chosen worktree folder (run on the worker thread
// "worktree-folder-check"): trims, expands a leading "~", requires an absolute path outside any
// ".git" folder (before and after resolving links), creates it, proves it writable with a
// ".rovedizi-write-check-" file and answers its canonical path. Blocking.
std::expected<std::filesystem::path, engine::EngineError> check_worktree_folder(
    std::string_view requested, const std::filesystem::path& home);

// SetWorktreeSettings: checks a custom folder (at most 6 seconds), stores the settings and
// answers the new view; on any failure the stored settings are unchanged. `home` is the home
// folder the tilde expands to.
boost::asio::awaitable<std::expected<rpc_types::WorktreeSettingsResult, engine::EngineError>>
set_worktree_settings(std::shared_ptr<WorktreeSettingsState> state,
                      rpc_types::WorktreeSettings requested, std::filesystem::path home);

}  // namespace rovedizi::repos
