/*
 * Picks the Codex home by kind of device; on a cloud device the environment is not consulted, so a
 * CODEX_HOME there changes nothing.
 */
#include "engine/core/assembly/env_paths.h"

#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/accounts/credentials/agent_files.h"

namespace rovedizi::engine {

std::filesystem::path images_codex_home(const std::filesystem::path& data_dir,
                                        const util::EnvLookup& env, bool cloud_device) {
  if (cloud_device) return credentials::cloud_codex_home(data_dir);
  return agent_accounts::codex_home(env);
}

}  // namespace rovedizi::engine
