/*
 * Gathers settings, home folder, GitHub access and shared state into one context, read from the
 * environment a single time.
 */
#include "engine/checkouts/repos/repo_context.h"

#include "engine/checkouts/repos/avatars.h"
#include "engine/checkouts/repos/worktree_settings.h"

#include <utility>

namespace rovedizi::repos {

RepoContext make_repo_context(std::filesystem::path data_dir, std::string device_id,
                              const util::EnvLookup& env) {
  RepoContext context;
  context.worktree_settings = std::make_shared<WorktreeSettingsState>();
  // Must run before `data_dir` is moved into the context below.
  init_worktree_settings(*context.worktree_settings, data_dir, env);
  context.home = home_dir(env);
  context.data_dir = std::move(data_dir);
  if (auto base = util::env_trimmed(env, "ROVEDIZI_GITHUB_API_URL"); base && !base->empty()) {
    context.github_api_base = *base;
  }
  // GITHUB_TOKEN wins over GH_TOKEN; a blank value counts as unset, so the next name is tried.
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    if (auto token = util::env_trimmed(env, name); token && !token->empty()) {
      context.github_token = *token;
      break;
    }
  }
  context.avatars = std::make_shared<AvatarState>();
  context.device_id = std::move(device_id);
  return context;
}

}  // namespace rovedizi::repos
