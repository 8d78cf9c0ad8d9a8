// Folders named by environment variables. Pure and thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/env.h"

namespace rovedizi::engine {

// The variable as a path when it is set and not empty.
std::optional<std::filesystem::path> env_path(const util::EnvLookup& env, const std::string& name);

// XDG_DATA_HOME when set and not empty, else <home>/.local/share.
std::filesystem::path xdg_data_home(const util::EnvLookup& env);

}  // namespace rovedizi::engine
