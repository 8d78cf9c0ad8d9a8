// The JSON state files the store opening reads before their owners exist: the project
// actions. (The usage-limit resumes are read by their own table in the sessions engine.)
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
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

}  // namespace rovedizi::engine
