#pragma once

// The folder a chat works in, as a run or a terminal opens it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/checkouts/repos/repo_error.h"

namespace rovedizi::repos {

// The folder of the data folder `data_dir` where scratch chats' folders are made.
std::filesystem::path scratch_root(const std::filesystem::path& data_dir);

// The folder a run uses for a chat's stored folder, without making it: a scratch path's folder
// under `scratch_root`, "~" and "~/rest" under `home` (as written without one), anything else
// as it stands.
std::string chat_folder_path(const std::string& stored, const std::filesystem::path& scratch_root,
                             const std::optional<std::string>& home);

// The folder a run uses for a chat's stored folder: a scratch path becomes its folder under
// `scratch_root` (created), "~" and "~/rest" the home folder (from `home`), anything else as
// it stands. The error is ChatFolderNotMade, or NoHomeDir for "~" and "~/rest" without a home
// folder. Blocking.
std::expected<std::string, RepoError> create_chat_folder(const std::string& stored,
                                                         const std::filesystem::path& scratch_root,
                                                         const std::optional<std::string>& home);

}  // namespace rovedizi::repos
