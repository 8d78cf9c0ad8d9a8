#pragma once

// Test helpers of the diff code: real repositories in temp folders and a way to run one diff
// coroutine to its end.

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/repos/testing/git_fixture.h"

namespace rovedizi::diff_sync::testing {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A repository at `dir` with one commit holding a.txt ("one\ntwo\n") and old.txt.
inline void seed_repo(const std::filesystem::path& dir) {
  repos::testing::init_repo(dir);
  write_file(dir / "a.txt", "one\ntwo\n");
  write_file(dir / "old.txt", "alpha\nbeta\ngamma\n");
  repos::testing::git(dir, {"add", "-A"});
  repos::testing::git(dir, {"commit", "-q", "-m", "seed"});
}

}  // namespace rovedizi::diff_sync::testing
