#include "engine/core/assembly/env_paths.h"

#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/accounts/credentials/agent_files.h"

namespace rovedizi::engine {

std::optional<std::filesystem::path> env_path(const util::EnvLookup& env, const std::string& name) {
  auto value = env ? env(name) : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

std::filesystem::path xdg_data_home(const util::EnvLookup& env) {
  if (auto path = env_path(env, "XDG_DATA_HOME")) return *path;
  return util::home_folder(env) / ".local" / "share";
}

std::filesystem::path images_codex_home(const std::filesystem::path& data_dir,
                                        const util::EnvLookup& env, bool cloud_device) {
  if (cloud_device) return credentials::cloud_codex_home(data_dir);
  return agent_accounts::codex_home(env);
}

}  // namespace rovedizi::engine
