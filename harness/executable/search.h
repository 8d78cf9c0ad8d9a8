#pragma once

// Finding agent programs: the engine's PATH, the login shell's PATH, extra candidate files and
// the node version managers' folders, the highest version winning among distinct programs.
// Blocking (file status calls, possibly `--version` probes and the first login-shell capture):
// run on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rovedizi::harness::executable {

// Where to look, read from the environment; tests fill it directly.
struct SearchInputs {
  std::optional<std::string> engine_path;  // PATH
  std::optional<std::string> login_path;   // the login shell's PATH
  std::optional<std::string> home;         // HOME when set and non-empty
  std::optional<std::string> fnm_dir;      // FNM_DIR when set and non-empty
  static SearchInputs from_environment();
};

// The node-manager folders in order (fnm, Volta, Bun, pnpm, then every nvm entry, names
// descending).
std::vector<std::filesystem::path> node_manager_folders(const SearchInputs& inputs);

// Every candidate file for `name`: PATH folders (the login shell's first when the engine's PATH
// is a system PATH), then `extra`, then the node-manager folders.
std::vector<std::filesystem::path> search_candidates(
    const std::string& name, const std::vector<std::filesystem::path>& extra,
    const SearchInputs& inputs);

// True for a regular file (links followed) with any execute bit.
bool is_executable_file(const std::filesystem::path& path);

// The best executable for `name`, or nothing.
std::optional<std::filesystem::path> search_dirs(const std::string& name,
                                                 const std::vector<std::filesystem::path>& extra);
std::optional<std::filesystem::path> search_dirs(const std::string& name,
                                                 const std::vector<std::filesystem::path>& extra,
                                                 const SearchInputs& inputs);

// The path of npm: the first regular file among the PATH and node-manager candidates.
std::optional<std::filesystem::path> node_manager_dirs();

// npm through `node_manager_dirs`, anything else through `search_dirs` without extras.
std::optional<std::filesystem::path> find_program(const std::string& name);

// True when the path names a regular file, links followed; execute bits are not tested.
bool is_candidate_file(const std::filesystem::path& path);

}  // namespace rovedizi::harness::executable
