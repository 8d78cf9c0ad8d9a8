// Folders named by environment variables. Pure and thread-safe.
#pragma once

#include <filesystem>

#include "util/env.h"

namespace rovedizi::engine {

// The Codex home whose "generated_images" the sessions engine copies into uploads: on a cloud
// device the managed one in the data directory, which the runs there use; else this
// computer's (CODEX_HOME, else <home>/.codex).
std::filesystem::path images_codex_home(const std::filesystem::path& data_dir,
                                        const util::EnvLookup& env, bool cloud_device);

}  // namespace rovedizi::engine
