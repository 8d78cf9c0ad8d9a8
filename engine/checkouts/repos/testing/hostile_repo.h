#pragma once

// Test kit: the repository the hostile names (hostile_names.h) are tried against, and what such
// a name must leave alone in it.
//
// The repository `hostile_repo` makes: branch main (checked out, two commits) and branch other
// (one commit of its own), with `other` checked out once before main, so "@{-1}" names other.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/repos/testing/hostile_names.h"

namespace rovedizi::repos::testing {

// A repository as hostile_repo makes it, at `dir`.
inline void hostile_repo(const std::filesystem::path& dir) {
  init_repo(dir);
  commit(dir, "first");
  git(dir, {"checkout", "-q", "-b", "other"});
  commit(dir, "other's own", "other.txt");
  git(dir, {"checkout", "-q", "main"});
  commit(dir, "second");
}

// What a hostile name must leave alone: the branches with their commits, HEAD (symbolic or
// detached) and every file or folder named like an option's argument ("x") anywhere under
// `tree`.
struct RepoState {
  std::string branches;  // git for-each-ref refs/heads
  std::string head;      // the ref HEAD names, or its commit when detached
  std::vector<std::string> stray;

  bool operator==(const RepoState&) const = default;
};

inline std::vector<std::string> stray_files(const std::filesystem::path& tree) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "x") found.push_back(it->path().string());
  }
  return found;
}

inline RepoState repo_state(const std::filesystem::path& repo, const std::filesystem::path& tree) {
  RepoState state;
  state.branches = git(repo, {"for-each-ref", "refs/heads"});
  auto head = run(run_git({"symbolic-ref", "-q", "HEAD"}, repo));
  state.head = head ? *head : git(repo, {"rev-parse", "HEAD"});
  state.stray = stray_files(tree);
  return state;
}

inline std::string describe(const RepoState& state) {
  std::string text = "branches:\n" + state.branches + "\nHEAD: " + state.head + "\nstray:";
  for (const auto& path : state.stray) text += " " + path;
  return text;
}

}  // namespace rovedizi::repos::testing
