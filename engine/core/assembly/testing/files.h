#pragma once

// Files for core tests written in one line.

#include <filesystem>
#include <fstream>
#include <string_view>

namespace rovedizi::engine::testing {

// Writes `text` to `path` in text mode; the folder must exist.
inline void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path) << text;
}

}  // namespace rovedizi::engine::testing
