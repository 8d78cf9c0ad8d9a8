/*
 * Builds the RepoContext with its shared worktree settings, home directory, data directory and
 * device id.
 */
#include "engine/repos/repo_context.h"

#include <utility>

namespace rovedizi::repos {

RepoContext make_repo_context(std::filesystem::path data_dir, std::string device_id,
                              const util::EnvLookup& env) {
  RepoContext context;
  context.worktree_settings = std::make_shared<WorktreeSettingsState>();
  // Must run before data_dir is moved into the context below.
  init_worktree_settings(*context.worktree_settings, data_dir, env);
  context.home = home_dir(env);
  context.data_dir = std::move(data_dir);
  context.device_id = std::move(device_id);
  return context;
}

}  // namespace rovedizi::repos
