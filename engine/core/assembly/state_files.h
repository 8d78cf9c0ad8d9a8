// The JSON state files the store opening reads before their owners exist: the project
// actions. (The usage-limit resumes are read by their own table in the sessions engine.)
// open_project_actions is the store opening's step; read_project_actions is a tolerant reader
// of the same file that the opening no longer uses.
//
// All are tolerant. A missing file means nothing is stored yet. An entry that does not read is
// skipped with a warning and the rest of the file is kept; a file that does not read at all
// starts empty. Either way the file is marked damaged, and the first rewrite moves it aside
// ("<name>.damaged-<ms>") before writing, so a rewrite never destroys what could not be read.
// Readers are blocking (file reads): run them on the blocking pool.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// project-actions.json in the profile folder.
struct ProjectActionsEntry {
  std::string project_root;
  boost::json::value actions;  // read by the project actions store
};
struct ProjectActionsFile {
  std::vector<ProjectActionsEntry> projects;
  StateFile file;
};
// A file that exists but cannot be read is logged and starts empty, like an invalid one: the
// engine must still become ready.
ProjectActionsFile read_project_actions(const std::filesystem::path& profile_folder);

// The project actions store of one workspace profile: project-actions.json in its profile
// folder, so each organisation and user keeps its own actions. Earlier engines kept one file in
// the data directory for every profile; a profile without a file of its own starts from a copy
// of that one, which is left in place for the other profiles. A legacy file that cannot be
// copied is logged and left alone. Fails as ProjectActionsService::open_store does. Blocking.
std::expected<std::shared_ptr<project_actions::ProjectActionsService>, EngineError>
open_project_actions(const std::filesystem::path& data_dir,
                     const std::filesystem::path& profile_folder);

}  // namespace rovedizi::engine
