// The state files the store opening handles before their owners exist. `StateFile` is what a
// tolerant read of one such file left behind (the usage-limit resumes, read by their own table
// in the sessions engine, are kept as one); open_project_actions opens a profile's project
// actions store.
//
// A tolerant read skips what does not read and marks the file damaged; the first rewrite then
// moves it aside ("<name>.damaged-<ms>") before writing, so a rewrite never destroys what could
// not be read.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/error/engine_error.h"

namespace rovedizi::project_actions {
class ProjectActionsService;
}  // namespace rovedizi::project_actions

namespace rovedizi::engine {

// One state file and what its read left behind.
class StateFile {
 public:
  StateFile() = default;
  StateFile(std::filesystem::path path, bool damaged) : path_(std::move(path)), damaged_(damaged) {}

  const std::filesystem::path& path() const { return path_; }
  bool damaged() const { return damaged_; }
  // Where a damaged file went, once it was moved.
  const std::optional<std::filesystem::path>& set_aside() const { return set_aside_; }

  // Called by the owner before its first write of the file: a damaged file is renamed aside
  // once ("<name>.damaged-<ms>"). A file that read cleanly is left for the write to replace.
  std::expected<void, std::error_code> before_rewrite();

 private:
  std::filesystem::path path_;
  bool damaged_ = false;
  std::optional<std::filesystem::path> set_aside_;
};

// The project actions store of one workspace profile: project-actions.json in its profile
// folder, so each organisation and user keeps its own actions. Earlier engines kept one file in
// the data directory for every profile; a profile without a file of its own starts from a copy
// of that one, which is left in place for the other profiles. A legacy file that cannot be
// copied is logged and left alone. Fails as ProjectActionsService::open_store does. Blocking.
std::expected<std::shared_ptr<project_actions::ProjectActionsService>, EngineError>
open_project_actions(const std::filesystem::path& data_dir,
                     const std::filesystem::path& profile_folder);

}  // namespace rovedizi::engine
