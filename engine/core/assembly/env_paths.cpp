#include "engine/core/assembly/env_paths.h"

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

}  // namespace rovedizi::engine
