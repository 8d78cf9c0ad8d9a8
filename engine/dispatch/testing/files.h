#pragma once

// Files for the method tests written in one line.

#include <filesystem>
#include <fstream>
#include <string>

namespace rovedizi::dispatch::testing {

// Writes `text` to `path` as it is, replacing what was there and creating the folders above it.
inline void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace rovedizi::dispatch::testing
