/*
 * Builds an ordered list of candidate paths for a program name from a snapshot of the environment,
 * then filters it by file status and picks one. `find_program` goes either to `node_manager_dirs`,
 * which stops at the first regular file, or to `search_dirs`, which drops non-executables and
 * repeats and probes versions only when two or more distinct files remain. Candidate order matters
 * on both routes: it decides the first hit and settles ties between versions. Nothing is kept here
 * between calls; the version cache belongs to the probe.
 */
#include "harness/executable/search.h"

#include <sys/stat.h>

#include <algorithm>

#include "harness/executable/version_probe.h"
#include "process/child_env.h"
#include "process/env_value.h"
#include "process/login_env.h"
#include "util/env.h"

namespace rovedizi::harness::executable {
namespace {

namespace fs = std::filesystem;

// The folders of a PATH value, empty entries left out.
std::vector<std::string> path_folders(const std::optional<std::string>& path) {
  std::vector<std::string> out;
  for (auto entry : process::split_path_list(path)) {
    // An empty entry joined with a program name would give a bare relative path, and so a lookup
    // in the current directory.
    if (!entry.empty()) out.emplace_back(entry);
  }
  return out;
}

}  // namespace

SearchInputs SearchInputs::from_environment() {
  const util::EnvLookup env = util::process_env();
  SearchInputs in;
  in.engine_path = env("PATH");
  in.login_path = process::login_path();
  in.home = process::env_nonempty(env, "HOME");
  in.fnm_dir = process::env_nonempty(env, "FNM_DIR");
  return in;
}

std::vector<fs::path> node_manager_folders(const SearchInputs& in) {
  std::vector<fs::path> out;
  // `FNM_DIR` works without a home directory, so it is handled before the early return.
  if (in.fnm_dir) out.push_back(fs::path(*in.fnm_dir) / "aliases/default/bin");
  if (!in.home) return out;
  fs::path home(*in.home);
  for (const char* rel :
       {".local/share/fnm/aliases/default/bin",
        "Library/Application Support/fnm/aliases/default/bin", ".fnm/aliases/default/bin",
        ".volta/bin", ".bun/bin", "Library/pnpm", ".local/share/pnpm"}) {
    out.push_back(home / rel);
  }
  std::vector<fs::path> nvm;
  std::error_code ec;
  // With the error code overloads a missing nvm folder gives no entries instead of an exception,
  // and an error midway ends the loop with the entries found so far.
  for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end;
       it.increment(ec)) {
    nvm.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(nvm.begin(), nvm.end(), std::greater<>());
  for (const auto& entry : nvm) out.push_back(entry / "bin");
  return out;
}

std::vector<fs::path> search_candidates(const std::string& name, const std::vector<fs::path>& extra,
                                        const SearchInputs& in) {
  std::vector<fs::path> out;
  auto engine = path_folders(in.engine_path);
  auto login = path_folders(in.login_path);
  bool login_first = process::is_system_path(in.engine_path);
  for (const auto& dir : login_first ? login : engine) out.push_back(fs::path(dir) / name);
  for (const auto& dir : login_first ? engine : login) out.push_back(fs::path(dir) / name);
  // `extra` holds complete file paths, so the name is not appended as it is for folders.
  out.insert(out.end(), extra.begin(), extra.end());
  for (const auto& dir : node_manager_folders(in)) out.push_back(dir / name);
  return out;
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool is_candidate_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> search_dirs(const std::string& name, const std::vector<fs::path>& extra,
                                    const SearchInputs& in) {
  // `qualified` keeps each path as it was found and `canonicals` its resolved target. If /a/tool
  // links to /b/tool and both are candidates, only the earlier one stays.
  std::vector<fs::path> qualified;
  std::vector<fs::path> canonicals;
  for (const auto& candidate : search_candidates(name, extra, in)) {
    if (!is_executable_file(candidate)) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    // A path that can't be resolved stands for itself, so the candidate is not lost.
    if (ec) canonical = candidate;
    if (std::find(canonicals.begin(), canonicals.end(), canonical) != canonicals.end()) continue;
    canonicals.push_back(canonical);
    qualified.push_back(candidate);
  }
  if (qualified.empty()) return std::nullopt;
  // A lone match is returned without being run, even if its version could not be read.
  if (qualified.size() == 1) return qualified.front();
  fs::path choice = qualified.front();
  auto best = probe_version(choice);
  for (std::size_t i = 1; i < qualified.size(); ++i) {
    auto v = probe_version(qualified[i]);
    // The strict comparison keeps the earlier candidate on a tie, and an unknown version never
    // replaces a choice. Versions none, 1.2.0, 1.2.0, 1.3.0 move the choice from index 0 to 1 and
    // then to 3; if all are unknown, index 0 stays.
    if (v && (!best || *v > *best)) {
      choice = qualified[i];
      best = v;
    }
  }
  return choice;
}

std::optional<fs::path> search_dirs(const std::string& name, const std::vector<fs::path>& extra) {
  return search_dirs(name, extra, SearchInputs::from_environment());
}

std::optional<fs::path> node_manager_dirs() {
  for (const auto& candidate : search_candidates("npm", {}, SearchInputs::from_environment())) {
    if (is_candidate_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_program(const std::string& name) {
  if (name == "npm") return node_manager_dirs();
  return search_dirs(name, {});
}

}  // namespace rovedizi::harness::executable
