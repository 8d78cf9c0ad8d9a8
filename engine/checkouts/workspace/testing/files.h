#pragma once

// Files for workspace tests written and read in one line.

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/checkouts/workspace/paths.h"

namespace rovedizi::workspace::testing {

// Writes `bytes` to `path` as they are, creating the folders above it.
inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The whole file, which the test has written and so can read.
inline std::string slurp(const std::filesystem::path& path) {
  return *read_whole_file(path);
}

}  // namespace rovedizi::workspace::testing
