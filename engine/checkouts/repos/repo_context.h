#pragma once

// The repositories context: built once by the engine assembly and then shared read-only by
// every part that runs repository operations. Cheap to copy (a path, a text and a shared
// handle), so coroutines take it by value.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/env.h"

namespace rovedizi::repos {

struct AvatarState;
struct WorktreeSettingsState;  // worktree_settings.h

struct RepoContext {
  std::filesystem::path data_dir;
  std::string device_id;
  std::shared_ptr<WorktreeSettingsState> worktree_settings;
  // The folder "~" expands to in folder checks.
  std::filesystem::path home;
  // The GitHub REST base (`ROVEDIZI_GITHUB_API_URL`, else GitHub's public API) and the token
  // of `GITHUB_TOKEN` or `GH_TOKEN`, for the commit pages the author pictures come from.
  std::string github_api_base = "https://api.github.com";
  std::optional<std::string> github_token;
  std::shared_ptr<AvatarState> avatars;
};

// Builds the context; reads `worktree-settings.json` and the environment once. Blocking.
RepoContext make_repo_context(std::filesystem::path data_dir, std::string device_id,
                              const util::EnvLookup& env);

}  // namespace rovedizi::repos
